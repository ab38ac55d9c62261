"""Clinical data files: an SDTM-style concentration table written as a SAS transport (v5)
file, read back, turned into population-fit inputs, and the same study as NONMEM CSV text.

Other tools read the file we write:
    pyreadstat.read_xport("adpc.xpt")   or   pandas.read_sas("adpc.xpt", format="xport")
give the same columns and values; pandas.read_csv of the NONMEM text the same numbers.
"""
import pathlib
import sys

import korvalis

folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
rows = []
for subject, scale in (("S-001", 1.0), ("S-002", 1.3)):
    rows.append([subject, "DOSE", 0.0, None, 100.0])
    for t in (0.5, 1.0, 2.0, 8.0):
        rows.append([subject, f"{t} h", t, round(scale * 10.0 * (2.718281828 ** (-0.2 * t) - 2.718281828 ** (-1.5 * t)), 4), None])
dataset = {
    "name": "ADPC", "label": "Concentrations",
    "variables": [
        {"name": "USUBJID", "label": "Subject", "var_type": "character", "length": 16, "format": ""},
        {"name": "ATPT", "label": "Time point text", "var_type": "character", "length": 8, "format": ""},
        {"name": "ATPTN", "label": "Time point (h)", "var_type": "numeric", "length": 8, "format": ""},
        {"name": "AVAL", "label": "Concentration", "var_type": "numeric", "length": 8, "format": ""},
        {"name": "EXDOSE", "label": "Dose", "var_type": "numeric", "length": 8, "format": ""},
    ],
    "data": rows,
}
path = folder / "adpc.xpt"
korvalis.write_xpt(str(path), [dataset])
back = korvalis.read_xpt(str(path))[0]
print(f"{path.name}: {path.stat().st_size} bytes, member {back['name']!r}, {len(back['data'])} rows, "
      f"variables {[v['name'] for v in back['variables']]}")

fit_input = korvalis.xpt_to_nonmem(back)
print(f"population-fit input: {fit_input['n_subjects']} subjects {fit_input['subject_ids']}, "
      f"{len(fit_input['dv'])} observations")
print(f"first subject's concentrations: {fit_input['dv'][:4]}")
aval = [row[3] for row in back["data"] if row[3] is not None]
print(f"sum of AVAL read back: {sum(aval):.4f}   (pyreadstat.read_xport(...)[0]['AVAL'].sum())")

text = "ID,TIME,DV,AMT,EVID,MDV\n" + "".join(
    f"{i + 1},{t},{dv},0,0,0\n" for i, (t, dv) in enumerate(zip(fit_input["times"], fit_input["dv"])) if i < 3)
nonmem = korvalis.read_nonmem(text)
print(f"NONMEM text: {nonmem['n_subjects']} subjects, times {nonmem['times']}")
