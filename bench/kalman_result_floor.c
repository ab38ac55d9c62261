/* The least a filter result of the fixed shape can cost in CPython: four lists of T entries,
   two of them lists of n fresh floats (the means), two of them matrices as lists of n row lists
   whose n * n floats are one shared set (a steady-state covariance, the best case). Built by
   bench/timeseries.py; build(T, n) returns the dict, keys as kalman_filter's. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* means(Py_ssize_t steps, Py_ssize_t n, double base) {
  PyObject* out = PyList_New(steps);
  if (out == NULL) return NULL;
  for (Py_ssize_t t = 0; t < steps; ++t) {
    PyObject* v = PyList_New(n);
    if (v == NULL) goto fail;
    PyList_SET_ITEM(out, t, v);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* x = PyFloat_FromDouble(base + (double)t + 0.1 * (double)i);
      if (x == NULL) goto fail;
      PyList_SET_ITEM(v, i, x);
    }
  }
  return out;
fail:
  Py_DECREF(out);
  return NULL;
}

static PyObject* matrices(Py_ssize_t steps, Py_ssize_t n) {
  PyObject* shared = PyList_New(n * n);  /* keeps the shared floats alive */
  if (shared == NULL) return NULL;
  for (Py_ssize_t i = 0; i < n * n; ++i) {
    PyObject* x = PyFloat_FromDouble(0.5 + (double)i);
    if (x == NULL) goto fail_shared;
    PyList_SET_ITEM(shared, i, x);
  }
  PyObject* out = PyList_New(steps);
  if (out == NULL) goto fail_shared;
  for (Py_ssize_t t = 0; t < steps; ++t) {
    PyObject* m = PyList_New(n);
    if (m == NULL) goto fail;
    PyList_SET_ITEM(out, t, m);
    for (Py_ssize_t r = 0; r < n; ++r) {
      PyObject* row = PyList_New(n);
      if (row == NULL) goto fail;
      PyList_SET_ITEM(m, r, row);
      for (Py_ssize_t c = 0; c < n; ++c) {
        PyObject* x = PyList_GET_ITEM(shared, r * n + c);
        Py_INCREF(x);
        PyList_SET_ITEM(row, c, x);
      }
    }
  }
  Py_DECREF(shared);
  return out;
fail:
  Py_DECREF(out);
fail_shared:
  Py_DECREF(shared);
  return NULL;
}

static int put(PyObject* d, const char* key, PyObject* value) {
  if (value == NULL) return -1;
  const int rc = PyDict_SetItemString(d, key, value);
  Py_DECREF(value);
  return rc;
}

static PyObject* build(PyObject* self, PyObject* args) {
  Py_ssize_t steps, n;
  if (!PyArg_ParseTuple(args, "nn", &steps, &n)) return NULL;
  PyObject* d = PyDict_New();
  if (d == NULL) return NULL;
  /* No collection while the objects are made (a collection per 700 new lists would walk
     all those made before). */
  const int gc_was_enabled = PyGC_Disable();
  const int failed = put(d, "log_likelihood", PyFloat_FromDouble(0.0)) < 0 ||
                     put(d, "predicted_means", means(steps, n, 0.0)) < 0 ||
                     put(d, "predicted_covs", matrices(steps, n)) < 0 ||
                     put(d, "filtered_means", means(steps, n, 0.5)) < 0 || put(d, "filtered_covs", matrices(steps, n)) < 0;
  if (gc_was_enabled) PyGC_Enable();
  if (failed) {
    Py_DECREF(d);
    return NULL;
  }
  return d;
}

static PyMethodDef methods[] = {{"build", build, METH_VARARGS, ""}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "kalman_result_floor", "", -1, methods};
PyMODINIT_FUNC PyInit_kalman_result_floor(void) { return PyModule_Create(&module); }
