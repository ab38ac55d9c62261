// Report documents from Python. The calibration-campaign chain: a stored campaign report
// condensed into a summary, labelled summaries into a brief, labelled briefs into a family
// report, the family matrix, labelled matrices into a portfolio report and labelled
// portfolio reports into a stability report. Solver parity from stored reports: two
// scenario-study or two campaign reports compared, and the comparison condensed into a
// digest. Each document also renders as Markdown.
//
// Every call runs on the calling thread with the interpreter lock held (the work is a
// few passes over the documents), except the documents with a pairwise list (family
// matrix, portfolio and stability reports): thousands of inputs make millions of
// relations, which are built and written without the lock and stop on Ctrl-C; and the
// Markdown renderings, read and rendered on a worker that Ctrl-C leaves behind.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "combination/campaign_chain.hpp"
#include "combination/solver_parity.hpp"
#include "combination/report_documents.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "platform/background.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace kr::py {

namespace {

namespace kc = kr::combination;

// The labels, and the documents viewed in the str objects that `keep` holds for the call.
struct LabelledTexts {
  // The label is a copy, but the document is a view into the UTF-8 buffer of a Python str, so an
  // entry can be read only while `keep` holds that str. Moving the struct leaves the views valid,
  // because they point into Python objects and not into these vectors.
  std::vector<std::pair<std::string, std::string_view>> items;
  // One reference per entry of `items`, in the same order. A sequence may make its tuples on the
  // fly, and then nothing else would keep a text alive once the loop in arg_labelled drops the
  // tuple.
  std::vector<nb::object> keep;
};
using Digest = kc::MeasurementCombinationCalibrationCampaignDigest;
using Brief = kc::MeasurementCombinationCalibrationCampaignBrief;
using FamilyReport = kc::MeasurementCombinationCalibrationCampaignFamilyReport;
using FamilyMatrix = kc::MeasurementCombinationCalibrationCampaignFamilyMatrix;
using StabilityReport = kc::MeasurementCombinationCalibrationCampaignPortfolioStabilityReport;
using PortfolioReport = kc::MeasurementCombinationCalibrationCampaignPortfolioReport;
using ScenarioParityReport = kc::MeasurementCombinationScenarioStudySolverParityReport;
using ScenarioParityDigest = kc::MeasurementCombinationScenarioStudySolverParityDigest;
using CampaignParityReport = kc::MeasurementCombinationCalibrationCampaignSolverParityReport;
using CampaignParityDigest = kc::MeasurementCombinationCalibrationCampaignSolverParityDigest;

// The name serves error messages, so a failure in here must not replace the error being reported:
// each Python exception is cleared and the C-level tp_name is used instead. The attribute is
// looked up on the type, not on the object.
std::string qualified_type_name(PyObject* obj) {
  nb::object name = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  // A metaclass can make __qualname__ raise or return something that is not a str, hence both
  // tests. PyErr_Clear does nothing when no exception is pending.
  if (!name.is_valid() || !PyUnicode_Check(name.ptr())) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
  // A name with a lone surrogate has no UTF-8 form, which leaves an exception to clear.
  if (data == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return std::string(data, static_cast<std::size_t>(n));
}

// "'dict' object is not an instance of 'Sequence'"; "'None' is not an instance of 'str'".
std::string cast_message(PyObject* obj, std::string_view expected) {
  // None is named by its value, other objects by their type: a list where a str is expected gives
  // "'list' object is not an instance of 'str'".
  std::string out = obj == Py_None ? std::string("'None' is not an instance of '")
                                   : "'" + qualified_type_name(obj) + "' object is not an instance of '";
  out += expected;
  out += "'";
  return out;
}

// A pending exception of exactly TypeError gets the argument prefix (its cause carried
// over); anything else passes unchanged.
[[noreturn]] void rethrow_with_prefix(std::string_view arg) {
  // Callers come here after a null from the iterator API, which should have left an exception.
  // Without one there would be nothing to fetch below, so a SystemError is raised in its place.
  if (PyErr_Occurred() == nullptr) raise_python(PyExc_SystemError, "iteration failed without an exception");
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  // The fetch clears the pending error and hands over three owned references. Normalizing may
  // replace them and makes `value` a real exception instance, which the calls for its text and
  // cause need, so the owning wrappers are made after it.
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  nb::object t = nb::steal(type);
  nb::object v = nb::steal(value);
  nb::object tb = nb::steal(trace);
  // The type is compared by identity, so a subclass of TypeError also passes unchanged with its
  // value and traceback. PyErr_Restore takes over the references, hence the release() calls;
  // python_error then picks up the restored exception.
  if (t.ptr() != PyExc_TypeError || !v.is_valid()) {
    PyErr_Restore(t.release().ptr(), v.release().ptr(), tb.release().ptr());
    throw nb::python_error();
  }
  // The exception's own __str__ can fail. The message then stays at the prefix, and the failure is
  // cleared below before further Python calls are made.
  nb::object text = nb::steal(PyObject_Str(v.ptr()));
  std::string message = "argument '" + std::string(arg) + "': ";
  if (text.is_valid()) {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (data != nullptr) message.append(data, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  // With "replace", a malformed byte becomes U+FFFD instead of raising a decoding error that would
  // hide the TypeError.
  nb::object message_obj =
      nb::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!message_obj.is_valid()) throw nb::python_error();
  // This is a new exception object: the message and the cause are carried over, while the old
  // traceback is dropped with `tb`.
  nb::object fresh = nb::steal(PyObject_CallOneArg(PyExc_TypeError, message_obj.ptr()));
  if (!fresh.is_valid()) throw nb::python_error();
  // An iterator that did `raise TypeError(...) from exc` keeps `exc` as the cause of the prefixed
  // error.
  PyObject* cause = PyException_GetCause(v.ptr());  // new reference or null
  if (cause != nullptr) PyException_SetCause(fresh.ptr(), cause);  // steals it
  PyErr_SetObject(PyExc_TypeError, fresh.ptr());
  throw nb::python_error();
}

// The UTF-8 form of a str, viewed where Python keeps it (valid while the str lives).
std::string_view utf8_view(PyObject* obj) {
  // CPython makes the UTF-8 form on first request and caches it in the str, so this call needs the
  // interpreter lock and may allocate. The view carries its length, so embedded null characters
  // survive.
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &n);
  if (data == nullptr) throw nb::python_error();  // a lone surrogate: UnicodeEncodeError, unchanged
  return std::string_view(data, static_cast<std::size_t>(n));
}

// The copying form, for short texts such as labels, which then need no Python object kept alive.
std::string utf8_of(PyObject* obj) { return std::string(utf8_view(obj)); }

// A text argument: a str (or subclass) read as UTF-8.
std::string arg_text(nb::handle obj, std::string_view arg) {
  // The type is tested first because the UTF-8 call on another object would raise a general
  // TypeError that does not name the argument.
  if (!PyUnicode_Check(obj.ptr())) raise_arg_type_error(arg, cast_message(obj.ptr(), "str"));
  return utf8_of(obj.ptr());
}

// A document argument, viewed in place: the argument outlives the call, so no copy of a
// large document is made.
std::string_view arg_document(nb::handle obj, std::string_view arg) {
  // The view must not be handed to work that can outlive the call; markdown_of copies it for that
  // reason.
  if (!PyUnicode_Check(obj.ptr())) raise_arg_type_error(arg, cast_message(obj.ptr(), "str"));
  return utf8_view(obj.ptr());
}

// A labelled list: a sequence (not a str) of 2-tuples of str, converted whole before any
// text is read.
LabelledTexts arg_labelled(nb::handle handle, std::string_view arg) {
  PyObject* obj = handle.ptr();
  // A str is itself a sequence. Without this test "abc" would fail on its first character with a
  // message about tuples, and an empty str would pass as an empty list.
  if (PyUnicode_Check(obj)) raise_arg_type_error(arg, "a str cannot be taken as a list of (label, JSON text) pairs");
  // The protocol test refuses a dict, a set and a generator, while a list, a tuple or a class with
  // __getitem__ passes.
  if (!PySequence_Check(obj)) raise_arg_type_error(arg, cast_message(obj, "Sequence"));
  LabelledTexts out;
  // The size is a hint for the reservation. A __len__ that raises is ignored, and the iteration
  // alone decides how many pairs there are.
  Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  // The cap is 65,536 entries: a list of 100,000 pairs reserves 65,536 and grows from there, and a
  // __len__ that reports a huge number does not lead to a huge allocation.
  constexpr Py_ssize_t kMaxReserve = Py_ssize_t{1} << 16;
  out.items.reserve(static_cast<std::size_t>(hint < kMaxReserve ? hint : kMaxReserve));
  nb::object iter = nb::steal(PyObject_GetIter(obj));
  if (!iter.is_valid()) rethrow_with_prefix(arg);
  for (;;) {
    // PyIter_Next returns null both at the end and on failure, and a pending exception tells the
    // two apart. The item is a new reference dropped at the end of each turn.
    nb::object item = nb::steal(PyIter_Next(iter.ptr()));
    if (!item.is_valid()) {
      if (PyErr_Occurred() != nullptr) rethrow_with_prefix(arg);
      break;
    }
    PyObject* pair = item.ptr();
    // Subclasses such as named tuples pass. A two-element list is refused, since the unchecked
    // tuple macros below need a real tuple.
    if (!PyTuple_Check(pair)) raise_arg_type_error(arg, cast_message(pair, "tuple"));
    const Py_ssize_t size = PyTuple_GET_SIZE(pair);
    if (size != 2) {
      raise_arg_type_error(arg, "expected tuple of length 2, but got tuple of length " + std::to_string(size));
    }
    // Both are borrowed references, valid while `item` holds the tuple.
    PyObject* label = PyTuple_GET_ITEM(pair, 0);
    PyObject* text = PyTuple_GET_ITEM(pair, 1);
    if (!PyUnicode_Check(label)) raise_arg_type_error(arg, cast_message(label, "str"));
    if (!PyUnicode_Check(text)) raise_arg_type_error(arg, cast_message(text, "str"));
    // The label is encoded in a statement of its own, so if neither string can be encoded the
    // error is the label's. The view of the text is made before the entry is added, so a failure
    // there adds no entry without a matching reference.
    std::string label_text = utf8_of(label);
    out.items.emplace_back(std::move(label_text), utf8_view(text));
    out.keep.push_back(nb::borrow<nb::object>(nb::handle(text)));
  }
  return out;
}

// Pointer and size are passed together, so a null character inside the text does not cut it short.
nb::str to_str(const std::string& text) { return nb::str(text.data(), text.size()); }

// Moves the record out, or raises ValueError with the prefix directly before the reader's message.
// The prefix therefore brings its own ": ", unlike the `what` of read_labelled. The dereference
// relies on raise_value_error not returning.
template <class T>
T read_or_raise(kr::translate::json::ReadResult<T>&& record, std::string_view prefix) {
  if (!record) raise_value_error(std::string(prefix) + record.error().display());
  return std::move(*record);
}

// Reads the whole document as a T, for the parity and family reports that are worked on in full;
// read_stored follows the same error path with the lean reader.
template <class T>
T read_one(std::string_view text, std::string_view prefix) {
  return read_or_raise(kc::read_report_document<T>(text), prefix);
}

// A stored report of which a summary or a comparison reads only part of each fit.
template <class T>
T read_stored(std::string_view text, std::string_view prefix) {
  return read_or_raise(kc::read_stored_report_lean<T>(text), prefix);
}

// Reads every text in order; the first that fails names its label: "<what> for '<label>': ".
template <class T, auto Read = &kc::read_report_document<T>>
kc::Labelled<T> read_labelled(const LabelledTexts& texts, std::string_view what) {
  // Records keep the order of the argument. Equal labels are not merged or refused here; they go
  // on to the builder as they came.
  kc::Labelled<T> out;
  out.reserve(texts.items.size());
  std::uint64_t i = 0;
  for (const auto& [label, text] : texts.items) {
    // The lock is held through this loop, so a Ctrl-C during a long list can take effect only
    // where signals are checked, between two documents. `i` is raised first, so the count starts
    // at 1.
    check_signals_every(++i, 16);
    auto record = Read(text);
    if (!record) {
      raise_value_error(std::string(what) + " for '" + label + "': " + record.error().display());
    }
    out.emplace_back(label, std::move(*record));
  }
  return out;
}

// The last step of the calls that stay on the calling thread: a builder's refusal becomes a
// ValueError with the builder's message alone, without a prefix, since the input was already read
// successfully.
template <class T>
nb::str written(const Result<T>& record) {
  if (!record) raise_value_error(record.error().display());
  return to_str(kc::write_report_document(*record));
}

// A large text made a str in slices of 16 MiB, the interpreter's signal handlers run
// before each (gigabytes take seconds to decode). The text is the writer's UTF-8: the
// length in code points and the widest one are read off its lead bytes.
nb::str to_str_checking_signals(const std::string& text) {
  // The slice is 16,777,216 bytes. A text up to that size takes the short way below, with one
  // signal check and one conversion.
  constexpr std::size_t kSlice = std::size_t{1} << 24;
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
  if (text.size() <= kSlice) return to_str(text);
  Py_ssize_t length = 0;
  // `widest` takes the values 127, 0xFF, 0xFFFF and 0x10FFFF, the upper bounds of the storage
  // forms a Python str can have: ASCII, one, two and four bytes per character.
  Py_UCS4 widest = 127;
  for (std::size_t at = 0; at < text.size(); at += kSlice) {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const std::size_t n = std::min(kSlice, text.size() - at);
    unsigned char any = 0;
    // The OR of all bytes has its top bit set exactly when some byte is not ASCII. A plain ASCII
    // slice has one code point per byte, so the slower count is skipped.
    for (std::size_t k = 0; k < n; ++k) any |= bytes[k];
    if (any < 0x80) {
      length += static_cast<Py_ssize_t>(n);
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const unsigned char c = bytes[k];
      // Bytes of the form 10xxxxxx continue a character and are not counted. For "é", C3 A9, C3
      // counts and A9 does not, so the length grows by 1. This first pass may cut a character
      // between slices, because each byte is judged on its own.
      if ((c & 0xC0) != 0x80) ++length;
      // Lead bytes from F0 start characters above U+FFFF, C4 to EF cover U+0100 to U+FFFF, and C2
      // and C3 cover U+0080 to U+00FF. For "€", E2 82 AC, E2 gives 0xFFFF; the other two bytes lie
      // below C2 and change nothing.
      if (c >= 0xF0) {
        widest = 0x10FFFF;
      } else if (c >= 0xC4) {
        widest = std::max<Py_UCS4>(widest, 0xFFFF);
      } else if (c >= 0xC2) {
        widest = std::max<Py_UCS4>(widest, 0xFF);
      }
    }
  }
  // A str must use the narrowest form that fits its characters, so `widest` has to be exact and
  // not just large enough. The contents are undefined until the loop has filled all `length`
  // positions, and the object must not be shared before then.
  nb::object out = nb::steal(PyUnicode_New(length, widest));
  if (!out.is_valid()) throw nb::python_error();
  Py_ssize_t pos = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    // Unlike the first pass, a slice here must end between characters to be decoded alone. If a
    // three-byte character starts at byte 16,777,215, `end` moves back from 16,777,216 to
    // 16,777,215 and the character opens the next slice. This is why the loop advances to `end`
    // and not by kSlice.
    std::size_t end = std::min(text.size(), at + kSlice);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // In an ASCII str the stored characters are the UTF-8 bytes themselves, so they are copied
    // without decoding.
    if (widest == 127) {
      std::memcpy(PyUnicode_1BYTE_DATA(out.ptr()) + pos, text.data() + at, end - at);
      pos += static_cast<Py_ssize_t>(end - at);
    } else {
      // Each piece gets the narrowest form for its own characters; PyUnicode_CopyCharacters widens
      // it to the form of `out` where they differ. An ASCII piece of a wider text takes this way
      // too.
      nb::object piece =
          nb::steal(PyUnicode_DecodeUTF8(text.data() + at, static_cast<Py_ssize_t>(end - at), "strict"));
      if (!piece.is_valid()) throw nb::python_error();
      // `pos` counts code points while `at` counts bytes; the two drift apart after the first
      // character that is not ASCII.
      const Py_ssize_t n = PyUnicode_GET_LENGTH(piece.ptr());
      if (PyUnicode_CopyCharacters(out.ptr(), pos, piece.ptr(), 0, n) < 0) throw nb::python_error();
      pos += n;
    }
    at = end;
  }
  return nb::steal<nb::str>(out.release());
}

// A document with a pairwise list, built by build() and written without the interpreter
// lock; Ctrl-C stops either, or the text's conversion. The record, and the text on a Ctrl-C,
// are freed off the caller's path (gigabytes of pages written take a second to free).
template <class Build>
nb::str pairwise_written(Build build) {
  // Both this lambda and the callers' build() capture by reference, so they may use the parsed
  // inputs on the caller's stack only while this call is running. They must not touch Python
  // objects, as the lock is not held.
  auto text = run_interruptible([&]() -> Result<std::string> {
    auto record = build();
    if (!record) return fail(record.error());
    std::string out;
    // The text is written into `out`, which may be partly filled when the writer stops. The
    // partial text and the record are then handed over together for release.
    auto written = kc::write_report_document_or_cancel(*record, out);
    if (!written) {
      kr::platform::background::release(std::make_pair(std::move(*record), std::move(out)),
                                        kr::platform::background::kAfterCancel);
      return fail(written.error());
    }
    // The finished text is all that is still needed, so the record goes before the conversion to a
    // str begins.
    kr::platform::background::release(std::move(*record));
    return out;
  });
  if (!text) raise_value_error(text.error().display());
  // The conversion runs with the lock held again. If a signal handler raises or an allocation
  // fails, the text is handed over for release and the same exception continues.
  try {
    return to_str_checking_signals(*text);
  } catch (const nb::python_error&) {
    kr::platform::background::release(std::move(*text), kr::platform::background::kAfterCancel);
    throw;
  }
}

// The Markdown of the document `obj` read as a T: read and rendered without the lock, on a
// worker that a cancel leaves behind (a document of millions of rows takes over half a
// second and neither step looks for a cancel). ValueError "<prefix><reader message>", or
// the renderer's message.
template <class T, class Render>
nb::str markdown_of(nb::handle obj, std::string_view arg, std::string_view prefix, Render render) {
  // The worker may outlive this call and the argument, so it gets its own copies of the document
  // and the prefix. arg_document runs here, under the lock, so an argument of the wrong type
  // raises before any work is started.
  auto text = run_detached([text = std::string(arg_document(obj, arg)), prefix = std::string(prefix),
                            render]() -> std::pair<Result<std::string>, std::string> {
    auto record = kc::read_report_document<T>(text);
    // A reader failure travels in the second member, next to an empty but successful first one. A
    // renderer failure travels in the first.
    if (!record) return {std::string(), prefix + record.error().display()};
    return {render(*record), std::string()};
  });
  // This test has to come first: after a reader failure `text.first` looks like a success with an
  // empty text. Every prefix passed in this file is non-empty, so an empty second member means the
  // document was read.
  if (!text.second.empty()) raise_value_error(text.second);
  if (!text.first) raise_value_error(text.first.error().display());
  return to_str(*text.first);
}

// The start of the campaign chain. The view from arg_document is used up within this statement,
// while the argument is alive.
nb::str summary_json(nb::handle report_json) {
  const auto report = read_stored<kc::MeasurementCombinationCalibrationCampaignReport>(
      arg_document(report_json, "report_json"), "Invalid calibration-campaign JSON: ");
  return written(kc::summarize_measurement_combination_calibration_campaign(report));
}

// The rendering reads the summary with the full reader, rows included, where brief_json reads the
// same kind of document with read_digest_head.
nb::str summary_markdown(nb::handle summary_json) {
  auto render = [](const Digest& digest) { return kc::render_measurement_combination_calibration_campaign_digest_markdown(digest); };
  return markdown_of<Digest>(summary_json, "summary_json", "Invalid calibration-campaign summary JSON: ",
                             render);
}

nb::str brief_json(nb::handle labeled_summary_jsons) {
  // All pairs are converted before the first document is parsed, so a wrong type in the last pair
  // is a TypeError even if the first text is malformed JSON. `texts` has to live until the reading
  // is done.
  const auto texts = arg_labelled(labeled_summary_jsons, "labeled_summary_jsons");
  // The brief reads the head of each summary; the rows are checked, not kept.
  const auto summaries =
      read_labelled<Digest, &kc::read_digest_head>(texts, "Invalid calibration-campaign summary JSON");
  return written(kc::build_measurement_combination_calibration_campaign_brief(summaries));
}

nb::str brief_markdown(nb::handle brief_json) {
  auto render = [](const Brief& brief) { return kc::render_measurement_combination_calibration_campaign_brief_markdown(brief); };
  return markdown_of<Brief>(brief_json, "brief_json", "Invalid calibration-campaign brief JSON: ",
                            render);
}

nb::str family_report_json(nb::handle labeled_brief_jsons) {
  const auto texts = arg_labelled(labeled_brief_jsons, "labeled_brief_jsons");
  const auto briefs = read_labelled<Brief>(texts, "Invalid calibration-campaign brief JSON");
  return written(kc::build_measurement_combination_calibration_campaign_family_report(briefs));
}

nb::str family_report_markdown(nb::handle report_json) {
  auto render = [](const FamilyReport& report) { return kc::render_measurement_combination_calibration_campaign_family_report_markdown(report); };
  return markdown_of<FamilyReport>(report_json, "report_json", "Invalid calibration-campaign family report JSON: ",
                                   render);
}

nb::str family_matrix_json(nb::handle report_json) {
  // Reading happens under the lock; the matrix is then built from `report` without it. The lambda
  // refers to this local, which stays alive until pairwise_written returns.
  const auto report = read_one<FamilyReport>(arg_document(report_json, "report_json"),
                                                         "Invalid calibration-campaign family report JSON: ");
  return pairwise_written([&] { return kc::build_measurement_combination_calibration_campaign_family_matrix(report); });
}

nb::str family_matrix_markdown(nb::handle matrix_json) {
  auto render = [](const FamilyMatrix& matrix) { return kc::render_measurement_combination_calibration_campaign_family_matrix_markdown(matrix); };
  return markdown_of<FamilyMatrix>(matrix_json, "matrix_json", "Invalid calibration-campaign family matrix JSON: ",
                                   render);
}

nb::str portfolio_json(nb::handle labeled_matrix_jsons) {
  const auto texts = arg_labelled(labeled_matrix_jsons, "labeled_matrix_jsons");
  // The records are complete after this line, and the build below works on them alone, without
  // looking at the Python texts.
  const auto matrices = read_labelled<FamilyMatrix>(texts, "Invalid calibration-campaign family matrix JSON");
  return pairwise_written(
      [&] { return kc::build_measurement_combination_calibration_campaign_portfolio_report(matrices); });
}

nb::str portfolio_markdown(nb::handle report_json) {
  auto render = [](const PortfolioReport& report) { return kc::render_measurement_combination_calibration_campaign_portfolio_markdown(report); };
  return markdown_of<PortfolioReport>(report_json, "report_json", "Invalid calibration-campaign portfolio JSON: ",
                                      render);
}

nb::str portfolio_stability_json(nb::handle labeled_portfolio_jsons) {
  const auto texts = arg_labelled(labeled_portfolio_jsons, "labeled_portfolio_jsons");
  const auto portfolios = read_labelled<PortfolioReport>(texts, "Invalid calibration-campaign portfolio JSON");
  return pairwise_written(
      [&] { return kc::build_measurement_combination_calibration_campaign_portfolio_stability_report(portfolios); });
}

nb::str portfolio_stability_markdown(nb::handle report_json) {
  auto render = [](const StabilityReport& report) { return kc::render_measurement_combination_calibration_campaign_portfolio_stability_markdown(report); };
  return markdown_of<StabilityReport>(report_json, "report_json", "Invalid calibration-campaign portfolio stability JSON: ",
                                      render);
}

// ---- solver parity from stored reports ----

nb::str scenario_parity_reports_json(nb::handle lhs_report_json, nb::handle rhs_report_json, nb::handle lhs_solver,
                                     nb::handle rhs_solver) {
  // All four arguments are checked before either document is parsed, so a solver label of the
  // wrong type is reported ahead of malformed JSON. If both documents are malformed, the lhs is
  // the one reported.
  const std::string_view lhs_text = arg_document(lhs_report_json, "lhs_report_json");
  const std::string_view rhs_text = arg_document(rhs_report_json, "rhs_report_json");
  // The solver names are labels for the comparison: any str is taken here, and it is not matched
  // against the known solver names.
  const std::string lhs_label = arg_text(lhs_solver, "lhs_solver");
  const std::string rhs_label = arg_text(rhs_solver, "rhs_solver");
  const auto lhs = read_stored<kc::MeasurementCombinationScenarioStudyReport>(lhs_text, "Invalid lhs scenario-study JSON: ");
  const auto rhs = read_stored<kc::MeasurementCombinationScenarioStudyReport>(rhs_text, "Invalid rhs scenario-study JSON: ");
  return written(kc::compare_measurement_combination_scenario_study_reports(lhs, rhs, lhs_label, rhs_label));
}

nb::str scenario_parity_summary_json(nb::handle report_json) {
  // Takes the document that scenario_parity_reports_json returns, not one of the scenario-study
  // reports that went into it.
  const auto report = read_one<ScenarioParityReport>(arg_document(report_json, "report_json"),
                                                         "Invalid scenario-study solver parity JSON: ");
  return written(kc::summarize_measurement_combination_scenario_study_solver_parity(report));
}

nb::str scenario_parity_markdown(nb::handle report_json) {
  auto render = [](const ScenarioParityReport& report) { return kc::render_measurement_combination_scenario_study_solver_parity_markdown(report); };
  return markdown_of<ScenarioParityReport>(report_json, "report_json", "Invalid scenario-study solver parity JSON: ",
                                           render);
}

nb::str scenario_parity_summary_markdown(nb::handle digest_json) {
  // Expects the condensed digest from scenario_parity_summary_json; the full parity report has its
  // own rendering above.
  auto render = [](const ScenarioParityDigest& digest) { return kc::render_measurement_combination_scenario_study_solver_parity_digest_markdown(digest); };
  return markdown_of<ScenarioParityDigest>(digest_json, "digest_json", "Invalid scenario-study solver parity digest JSON: ",
                                           render);
}

nb::str campaign_parity_reports_json(nb::handle lhs_report_json, nb::handle rhs_report_json, nb::handle lhs_solver,
                                     nb::handle rhs_solver) {
  const std::string_view lhs_text = arg_document(lhs_report_json, "lhs_report_json");
  const std::string_view rhs_text = arg_document(rhs_report_json, "rhs_report_json");
  const std::string lhs_label = arg_text(lhs_solver, "lhs_solver");
  const std::string rhs_label = arg_text(rhs_solver, "rhs_solver");
  // Both sides use the lean reader of stored campaign reports, as summary_json does, with a prefix
  // that tells which side was refused.
  const auto lhs =
      read_stored<kc::MeasurementCombinationCalibrationCampaignReport>(lhs_text, "Invalid lhs calibration-campaign JSON: ");
  const auto rhs =
      read_stored<kc::MeasurementCombinationCalibrationCampaignReport>(rhs_text, "Invalid rhs calibration-campaign JSON: ");
  return written(kc::compare_measurement_combination_calibration_campaign_reports(lhs, rhs, lhs_label, rhs_label));
}

nb::str campaign_parity_summary_json(nb::handle report_json) {
  const auto report = read_one<CampaignParityReport>(arg_document(report_json, "report_json"),
                                                         "Invalid calibration-campaign solver parity JSON: ");
  return written(kc::summarize_measurement_combination_calibration_campaign_solver_parity(report));
}

nb::str campaign_parity_markdown(nb::handle report_json) {
  auto render = [](const CampaignParityReport& report) { return kc::render_measurement_combination_calibration_campaign_solver_parity_markdown(report); };
  return markdown_of<CampaignParityReport>(report_json, "report_json", "Invalid calibration-campaign solver parity JSON: ",
                                           render);
}

nb::str campaign_parity_summary_markdown(nb::handle digest_json) {
  // The digest type and the prefix go together: a renderer for another document needs its own
  // type, argument name and prefix.
  auto render = [](const CampaignParityDigest& digest) { return kc::render_measurement_combination_calibration_campaign_solver_parity_digest_markdown(digest); };
  return markdown_of<CampaignParityDigest>(digest_json, "digest_json", "Invalid calibration-campaign solver parity digest JSON: ",
                                           render);
}

}  // namespace

// `name` and `arg` must be string literals, because they are joined with their neighbours at
// compile time. One `arg` feeds both the keyword and the signature text, so the two agree. The
// macro uses the `m` of the function it is expanded in.
#define KR_PARITY_FN(fn, name, arg, doc) \
  m.def("measurement_combine_solver_parity_" name, &fn, param(arg),  \
        nb::sig("def measurement_combine_solver_parity_" name "(" arg ")"), doc)

// The default solver labels stand here twice, as values and inside the signature text, and have to
// be changed together; otherwise help() would show defaults that the call does not use.
#define KR_PARITY_REPORTS_FN(fn, name, doc)                                                                 \
  m.def("measurement_combine_solver_parity_" name, &fn, param("lhs_report_json"), param("rhs_report_json"),  \
        nb::kw_only(), param("lhs_solver") = "numerical-paper", param("rhs_solver") = "analytic-perturbative", \
        nb::sig("def measurement_combine_solver_parity_" name "(lhs_report_json, rhs_report_json, *, "         \
                "lhs_solver=\"numerical-paper\", rhs_solver=\"analytic-perturbative\")"),                     \
        doc)

// With "brief_markdown" and "brief_json" this defines
// measurement_combine_calibration_campaign_brief_markdown(brief_json).
#define KR_CAMPAIGN_FN(fn, name, arg, doc) \
  m.def("measurement_combine_calibration_campaign_" name, &fn, param(arg),  \
        nb::sig("def measurement_combine_calibration_campaign_" name "(" arg ")"), doc)

// The argument names given here are the Python keywords, and the bound functions repeat them in
// their TypeError messages, so a rename has to be made in both places.
void register_combination_reports(nb::module_& m) {
  KR_CAMPAIGN_FN(summary_json, "summary_json", "report_json",
                 "Summarize a calibration-campaign artifact into a compact research digest.");
  KR_CAMPAIGN_FN(summary_markdown, "summary_markdown", "summary_json",
                 "Render a calibration-campaign digest as Markdown.");
  KR_CAMPAIGN_FN(brief_json, "brief_json", "labeled_summary_jsons",
                 "Build a comparative brief from multiple calibration-campaign digests.");
  KR_CAMPAIGN_FN(brief_markdown, "brief_markdown", "brief_json", "Render a calibration-campaign brief as Markdown.");
  KR_CAMPAIGN_FN(family_report_json, "family_report_json", "labeled_brief_jsons",
                 "Build a family-level report from multiple calibration-campaign briefs.");
  KR_CAMPAIGN_FN(family_report_markdown, "family_report_markdown", "report_json",
                 "Render a calibration-campaign family report as Markdown.");
  KR_CAMPAIGN_FN(family_matrix_json, "family_matrix_json", "report_json",
                 "Build a machine-readable dominance matrix from a family-level report.");
  KR_CAMPAIGN_FN(family_matrix_markdown, "family_matrix_markdown", "matrix_json",
                 "Render a calibration-campaign family matrix as Markdown.");
  KR_CAMPAIGN_FN(portfolio_json, "portfolio_json", "labeled_matrix_jsons",
                 "Build a portfolio-level report from multiple family-matrix artifacts.");
  KR_CAMPAIGN_FN(portfolio_markdown, "portfolio_markdown", "report_json",
                 "Render a calibration-campaign portfolio report as Markdown.");
  KR_CAMPAIGN_FN(portfolio_stability_json, "portfolio_stability_json", "labeled_portfolio_jsons",
                 "Build a stability report from multiple calibration-campaign portfolios.");
  KR_CAMPAIGN_FN(portfolio_stability_markdown, "portfolio_stability_markdown", "report_json",
                 "Render a calibration-campaign portfolio stability report as Markdown.");
  // The Python names put the subject after the shared prefix, so scenario_parity_reports_json
  // becomes measurement_combine_solver_parity_scenario_study_reports_json.
  KR_PARITY_REPORTS_FN(scenario_parity_reports_json, "scenario_study_reports_json",
                       "Compare two precomputed scenario-study reports.");
  KR_PARITY_FN(scenario_parity_summary_json, "scenario_study_summary_json", "report_json",
               "Summarize a scenario-study solver parity artifact into a compact digest.");
  KR_PARITY_FN(scenario_parity_markdown, "scenario_study_markdown", "report_json",
               "Render a scenario-study solver parity report as Markdown.");
  KR_PARITY_FN(scenario_parity_summary_markdown, "scenario_study_summary_markdown", "digest_json",
               "Render a scenario-study solver parity digest as Markdown.");
  KR_PARITY_REPORTS_FN(campaign_parity_reports_json, "calibration_campaign_reports_json",
                       "Compare two precomputed calibration-campaign reports.");
  KR_PARITY_FN(campaign_parity_summary_json, "calibration_campaign_summary_json", "report_json",
               "Summarize a calibration-campaign solver parity artifact into a compact digest.");
  KR_PARITY_FN(campaign_parity_markdown, "calibration_campaign_markdown", "report_json",
               "Render a calibration-campaign solver parity report as Markdown.");
  KR_PARITY_FN(campaign_parity_summary_markdown, "calibration_campaign_summary_markdown", "digest_json",
               "Render a calibration-campaign solver parity digest as Markdown.");
}

#undef KR_CAMPAIGN_FN
#undef KR_PARITY_FN
#undef KR_PARITY_REPORTS_FN

}  // namespace kr::py
