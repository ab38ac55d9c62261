/*
 * Checks two ways into the same NONMEM dataset: parsing CSV text, and converting a transport
 * dataset, which is turned into CSV text and read by that same parser. Refusals are compared as
 * exact message strings, so a reworded message, a changed line number or a different order of
 * checks fails a test. Accepted input is checked through the records, the subject list and
 * observation_data(), which leaves out doses and missing observations. Records come back grouped
 * by subject and sorted by time, so an index into them is not always the input row.
 */
#include "pharma/nonmem/nonmem.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pharma/xpt/to_nonmem.hpp"

namespace {

using kr::pharma::nonmem::NonmemDataset;
using kr::pharma::nonmem::NonmemRecord;
using namespace kr::pharma::xpt;

// A refused text is recorded as a non-fatal failure carrying the error's own words, and the test
// goes on with an empty dataset.
NonmemDataset csv_ok(std::string_view text) {
  auto r = NonmemDataset::from_csv(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : NonmemDataset{};
}

// Compares message() and not display(), so no error category stands in front of the text. An
// accepted text gives "ok", which matches no expected message and so shows up as a mismatch.
std::string csv_error(std::string_view text) {
  auto r = NonmemDataset::from_csv(text);
  return r ? "ok" : r.error().message();
}

TEST(NonmemCsv, Messages) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"", "empty CSV"},
      {"\n", "missing ID column"},
      {"SUBJ,TIME,DV\n1,0,1\n", "missing ID column"},
      {"\xEF\xBB\xBFID,TIME,DV\n1,0,1\n", "missing ID column"},
      {"ID,DV\n1,0\n", "missing TIME column"},
      {"ID,TIME\n1,0\n", "missing DV column"},
      {"ID,TIME,DV\n", "no data records found"},
      {"ID,TIME,DV\n\n# note\n  \n", "no data records found"},
      {"TIME,DV,ID\n0,1\n", "line 2: missing ID field"},
      {"ID,TIME,DV\r\n# c\r\n\r\n1,x,2\r\n", "line 4: cannot parse TIME 'x' as f64"},
      {"ID,TIME,DV,AMT\n1,1,2,+-3\n", "line 2: cannot parse AMT '+-3' as f64"},
      {"ID,TIME,DV,RATE\n1,1,bad,bad\n", "line 2: cannot parse DV 'bad' as f64"},
      {"ID,TIME,DV,EVID\n1,0,1,1.0\n", "line 2: cannot parse EVID '1.0' as u8"},
      {"ID,TIME,DV,EVID\n1,0,1,256\n", "line 2: cannot parse EVID '256' as u8"},
      {"ID,TIME,DV,MDV\n1,0,1,-1\n", "line 2: cannot parse MDV '-1' as u8"},
      {"ID,TIME,DV,CMT,EVID\n1,0,1,x,y\n", "line 2: cannot parse CMT 'x' as u8"},
      {"ID,TIME,DV,SS\n1,0,1,x\n", "line 2: cannot parse SS 'x' as u8"},
      {"ID,TIME,DV,II\n1,0,1,x\n", "line 2: cannot parse II 'x' as f64"},
      // Values the fits cannot use: refused where they are read.
      {"ID,TIME,DV\n1,0,1\n1,nan,2\n", "line 3: TIME must be finite, got NaN"},
      {"ID,TIME,DV\n1,-inf,2\n", "line 2: TIME must be finite, got -inf"},
      {"ID,TIME,DV\n1,0,inf\n", "line 2: DV must be finite, got inf"},
      {"ID,TIME,DV,MDV\n1,0,-inf,1\n", "line 2: DV must be finite, got -inf"},
      {"ID,TIME,DV\n1,0,nan\n", "line 2: DV must be finite on an observation record (EVID 0, MDV 0), got NaN"},
      {"ID,TIME,DV,EVID\n1,0,1,9\n", "line 2: EVID must be 0 to 4, got 9"},
      {"ID,TIME,DV,EVID\n1,0,1,5\n", "line 2: EVID must be 0 to 4, got 5"},
      {"ID,TIME,DV,AMT,EVID\n1,0,.,-5,1\n", "line 2: AMT must be finite and >= 0, got -5"},
      {"ID,TIME,DV,AMT\n1,0,.,-5\n", "line 2: AMT must be finite and >= 0, got -5"},
      {"ID,TIME,DV,AMT,EVID\n1,0,.,nan,1\n", "line 2: AMT must be finite and >= 0, got NaN"},
      {"ID,TIME,DV,AMT,EVID\n1,0,.,inf,1\n", "line 2: AMT must be finite and >= 0, got inf"},
      {"ID,TIME,DV,AMT,RATE\n1,0,.,5,-3\n", "line 2: RATE must be finite and >= 0, or -1 or -2, got -3"},
      {"ID,TIME,DV,AMT,RATE\n1,0,.,5,nan\n", "line 2: RATE must be finite and >= 0, or -1 or -2, got NaN"},
      {"ID,TIME,DV,AMT,II\n1,0,.,100,-12\n", "line 2: II must be finite and >= 0, got -12"},
      {"ID,TIME,DV,AMT,II\n1,0,.,100,inf\n", "line 2: II must be finite and >= 0, got inf"},
      {"ID,TIME,DV,AMT,II,ADDL\n1,0,.,100,12,1.5\n", "line 2: ADDL must be a whole number >= 0, got 1.5"},
      {"ID,TIME,DV,AMT,II,ADDL\n1,0,.,100,12,-1\n", "line 2: ADDL must be a whole number >= 0, got -1"},
      {"ID,TIME,DV,AMT,SS\n1,0,.,100,4\n", "line 2: SS must be 0 to 3, got 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_error(c.text), c.message) << c.text;
}

TEST(NonmemCsv, DefaultsAndCells) {
  // The last line has no newline and must still be read as a record. Without AMT, EVID, MDV and
  // CMT columns the record is an observation in compartment 1.
  auto ds = csv_ok("ID,TIME,DV\n1,0.5,2.3");
  ASSERT_EQ(ds.records.size(), 1u);
  const NonmemRecord& r = ds.records[0];
  EXPECT_EQ(r.amt, 0.0);
  EXPECT_EQ(r.rate, 0.0);
  EXPECT_EQ(r.evid, 0);
  EXPECT_EQ(r.mdv, 0);
  EXPECT_EQ(r.cmt, 1);
  auto obs = ds.observation_data();
  EXPECT_EQ(obs.times, std::vector<double>{0.5});
  EXPECT_EQ(obs.dv, std::vector<double>{2.3});
  // The index is zero-based and points into subject_ids; it is not the ID from the file.
  EXPECT_EQ(obs.subject_idx, std::vector<std::uint64_t>{0});

  // Header names match after trimming and without regard to case. With no EVID or MDV column, both
  // are derived from the dose: AMT 100 gives 1 and 1, so the '.' read as DV 0 does not reach the
  // observations.
  ds = csv_ok(" id , time ,Dv,amt\n1,0,.,100\n");
  EXPECT_EQ(ds.records[0].dv, 0.0);
  EXPECT_EQ(ds.records[0].amt, 100.0);
  EXPECT_EQ(ds.records[0].evid, 1);
  EXPECT_EQ(ds.records[0].mdv, 1);
  EXPECT_TRUE(ds.observation_data().times.empty());

  // Present but empty EVID, CMT and MDV cells read as 0, not as the derived defaults.
  ds = csv_ok("ID,TIME,DV,AMT,EVID,CMT,MDV\n1,0,1,100,.,,\n");
  EXPECT_EQ(ds.records[0].evid, 0);
  EXPECT_EQ(ds.records[0].cmt, 0);
  EXPECT_EQ(ds.records[0].mdv, 0);
  // One leading plus is accepted in an integer cell, whereas the doubled sign of "+-3" is refused
  // above.
  EXPECT_EQ(csv_ok("ID,TIME,DV,EVID\n1,0,1,+1\n").records[0].evid, 1);
  // A short line reads the missing cells after TIME as zeros; one without its time is refused.
  ds = csv_ok("ID,TIME,DV,AMT,EVID\n7,1.5\n");
  ASSERT_EQ(ds.records.size(), 1u);
  EXPECT_EQ(ds.records[0].id, "7");
  EXPECT_EQ(ds.records[0].time, 1.5);
  EXPECT_EQ(ds.records[0].evid, 0);
  EXPECT_EQ(csv_error("ID,TIME,DV,AMT,EVID\n7\n"), "line 2: TIME is missing (an empty field or '.')");
}

TEST(NonmemCsv, RecordsTheFitsCanUse) {
  // NaN DV on a record that observes nothing is the '.' of a dose or a missing observation;
  // RATE -1 and -2 leave the rate or the duration to the model; every EVID of 0 to 4, SS of
  // 0 to 3 and a whole ADDL is read.
  const auto ds = csv_ok(
      "ID,TIME,DV,AMT,EVID,MDV,RATE,II,ADDL,SS\n"
      "1,0,nan,100,1,1,-1,12,3,1\n1,0.5,nan,0,0,1,0,0,0,0\n1,1,2.5,0,0,0,0,0,0,0\n"
      "1,2,nan,50,4,1,-2,0,0,3\n1,3,nan,0,2,1,0,0,0,0\n1,4,nan,0,3,1,0,0,0,2\n");
  ASSERT_EQ(ds.records.size(), 6u);
  // The times rise in the input, so index 3 is the fourth data line, the one with EVID 4.
  EXPECT_EQ(ds.records[3].evid, 4);
  EXPECT_EQ(ds.records[0].rate, -1.0);
  // Of the two EVID 0 records, the one at 0.5 has MDV 1 and is left out, so 2.5 is the single
  // observation.
  EXPECT_EQ(ds.observation_data().dv, std::vector<double>{2.5});
}

TEST(NonmemCsv, SubjectsAndOrder) {
  // Subjects keep the order of first appearance, so "10" comes before "2" although it is neither
  // numerically smaller nor contiguous in the text. Within subject 10 the times sort to -0, 1, 1,
  // 5, 7, giving DV 5, 3, 4, 1, 6; the two records at time 1 keep their input order, which needs a
  // stable sort.
  auto ds = csv_ok("ID,TIME,DV\n10,5,1\n2,1,2\n10,1,3\n10,1,4\n10,-0.0,5\n10,7,6\n");
  EXPECT_EQ(ds.subject_ids, (std::vector<std::string>{"10", "2"}));
  const auto obs = ds.observation_data();
  EXPECT_EQ(obs.dv, (std::vector<double>{5, 3, 4, 1, 6, 2}));
  EXPECT_EQ(obs.subject_idx, (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(ds.id_map.at("2"), 1u);
}

XptVariable var(std::string name, XptVarType t) { return {std::move(name), "", "", 8, t}; }
constexpr auto N = XptVarType::Numeric;
constexpr auto C = XptVarType::Character;

// The message is either the converter's own, about columns and row shape, or one passed up from
// the CSV reader, which starts with a line number.
std::string convert_error(const XptDataset& ds) {
  auto r = xpt_to_nonmem(ds);
  return r ? "ok" : r.error().message();
}

TEST(XptToNonmem, Columns) {
  XptDataset ds{"PC", "", {var("USUBJID", C), var("AVAL", N), var("ATPTN", N)}, {{std::string("STUDY1-001"), 3.2, 1.5}}};
  auto r = xpt_to_nonmem(ds);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->subject_ids, std::vector<std::string>{"STUDY1-001"});
  EXPECT_EQ(r->observation_data().times, std::vector<double>{1.5});
  EXPECT_EQ(r->records[0].cmt, 1);

  // Priorities, lower-case names, the numeric time point before its label.
  XptDataset p{"PC", "", {var("id", N), var("dv", N), var("atpt", C), var("usubjid", C), var("aval", N), var("atptn", N)},
               {{1.0, 9.0, std::string("Day 1"), std::string(" A1 "), 2.0, 4.0}}};
  r = xpt_to_nonmem(p);
  ASSERT_TRUE(r);
  // USUBJID wins over ID, AVAL over DV and ATPTN over ATPT, although the losing column stands
  // first in each pair: priority goes by name, not by position.
  EXPECT_EQ(r->subject_ids, std::vector<std::string>{"A1"});  // trimmed by the CSV reader
  EXPECT_EQ(r->records[0].time, 4.0);
  EXPECT_EQ(r->records[0].dv, 2.0);

  // With no columns at all, the subject ID is the one reported, so it is looked for before the
  // other two.
  EXPECT_EQ(convert_error({"X", "", {}, {}}), "no subject ID column found (expected USUBJID, SUBJID, or ID)");
  EXPECT_EQ(convert_error({"X", "", {var("ID", N), var("TIME", N)}, {}}),
            "no dependent variable column found (expected AVAL, DV, or STRESN)");
  EXPECT_EQ(convert_error({"X", "", {var("ID", N), var("DV", N)}, {}}),
            "no time column found (expected TIME, ATPT, ATPTN, or VISITNUM)");
  EXPECT_EQ(convert_error({"X", "", {var("ID", N), var("DV", N), var("TIME", N)}, {}}), "no data records found");
  EXPECT_EQ(convert_error({"X", "", {var("ID", N), var("DV", N), var("ATPT", C)}, {{1.0, 2.0, std::string("Pre-dose")}}}),
            "line 2: cannot parse TIME 'Pre-dose' as f64");
  // Both the row and the column position are zero-based here, unlike the line numbers of the CSV
  // messages: two values fill positions 0 and 1, and TIME needs position 2.
  EXPECT_EQ(convert_error({"X", "", {var("ID", N), var("DV", N), var("TIME", N)}, {{1.0, 2.0}}}),
            "row 0 has 2 values but column 'TIME' is at position 2");
  // Values no fit can use were passed on as times and observations: the CSV reader refuses them,
  // naming the line of its text (the row + 2).
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<XptVariable> cols = {var("ID", N), var("AVAL", N), var("TIME", N)};
  EXPECT_EQ(convert_error({"X", "", cols, {{1.0, 2.0, 0.5}, {1.0, 2.0, std::nan("")}}}),
            "line 3: TIME must be finite, got NaN");
  EXPECT_EQ(convert_error({"X", "", cols, {{1.0, 2.0, -inf}}}), "line 2: TIME must be finite, got -inf");
  // The text "inf" parses as a number, so it fails the finite check and not the parse, unlike
  // 'Pre-dose'.
  EXPECT_EQ(convert_error({"X", "", {var("ID", N), var("AVAL", N), var("ATPT", C)}, {{1.0, 2.0, std::string("inf")}}}),
            "line 2: TIME must be finite, got inf");
  EXPECT_EQ(convert_error({"X", "", cols, {{1.0, inf, 0.5}}}), "line 2: DV must be finite, got inf");
  // A string in a column declared numeric is still read by its content, so the infinity is caught
  // there too.
  EXPECT_EQ(convert_error({"X", "", cols, {{1.0, std::string("-inf"), 0.5}}}), "line 2: DV must be finite, got -inf");
  // A NaN observation is a lost-data record, as a missing one is.
  r = xpt_to_nonmem({"X", "", cols, {{1.0, std::nan(""), 0.5}, {1.0, 3.0, 1.0}}});
  ASSERT_TRUE(r);
  // There is no MDV column: the missing flag is derived from the NaN, which keeps the record but
  // takes it out of the observations.
  EXPECT_EQ(r->records[0].mdv, 1);
  EXPECT_EQ(r->observation_data().dv, std::vector<double>{3.0});
}

TEST(XptToNonmem, Values) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row tries a different awkward cell. In the first, a missing EVID beside AMT 100 is
  // derived as a dose, whereas an empty EVID cell in CSV text reads as 0.
  XptDataset ds{"X", "", {var("ID", N), var("TIME", N), var("DV", N), var("AMT", N), var("EVID", N), var("CMT", C)},
                {{101.0, 0.0, XptMissing{}, 100.0, XptMissing{}, std::string("2")},
                 {1.0, 1.0, 5.0, 0.0, 4.7, std::string("x")},
                 {XptMissing{}, 2.0, 6.0, 0.0, -1.0, XptMissing{}},
                 {101.0, 3.0, 7.0, 0.0, 1.9, std::string("1e9")},
                 {-0.0, 4.0, 8.0, XptMissing{}, nan, std::string("")}}};
  auto r = xpt_to_nonmem(ds);
  ASSERT_TRUE(r);
  // A missing ID becomes the subject ".", and negative zero keeps its sign as "-0". Subject 101
  // owns rows 0 and 3, so grouping moves row 3 up to index 1 and the rows between them down by
  // one.
  EXPECT_EQ(r->subject_ids, (std::vector<std::string>{"101", "1", ".", "-0"}));
  const auto& rec = r->records;
  ASSERT_EQ(rec.size(), 5u);
  // Subject 101: the dose (derived EVID 1, MDV 1) then EVID 1.9 cut to 1.
  EXPECT_EQ(rec[0].evid, 1);
  EXPECT_EQ(rec[0].mdv, 1);
  EXPECT_EQ(rec[0].cmt, 2);
  EXPECT_EQ(rec[1].evid, 1);
  // 1e9 does not fit the compartment's 8 bits and saturates at 255.
  EXPECT_EQ(rec[1].cmt, 255);
  EXPECT_EQ(rec[2].evid, 4);    // 4.7 cut
  EXPECT_EQ(rec[2].cmt, 1);     // an unparsable compartment is 1
  EXPECT_EQ(rec[3].evid, 0);    // -1 clamped
  EXPECT_EQ(rec[3].mdv, 0);
  EXPECT_EQ(rec[4].evid, 0);    // NaN gives 0
  // Clamped values the CSV reader refuses, as read_nonmem does: EVID 300 (255), a NaN dose.
  ds.data = {{1.0, 1.0, 5.0, 0.0, 300.0, std::string("1")}};
  EXPECT_EQ(convert_error(ds), "line 2: EVID must be 0 to 4, got 255");
  ds.data = {{1.0, 1.0, 5.0, nan, 0.0, std::string("1")}};
  EXPECT_EQ(convert_error(ds), "line 2: AMT must be finite and >= 0, got NaN");
}

}  // namespace
