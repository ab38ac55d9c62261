// Arrow and Parquet come from the pyarrow wheel: write a table with pyarrow and
// read it back through the C++ libraries linked into the core.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>

#include "support/test_paths.hpp"

TEST(ParquetLink, ReadsFileWrittenByPyarrow) {
  auto path = kr::test::scratch_dir("parquet_link") / "small.parquet";
  std::string code =
      "import pyarrow as pa, pyarrow.parquet as pq\n"
      "pq.write_table(pa.table({'x': [1.5, 2.5, -3.0], 'n': [1, 2, 3]}), r'" +
      path.string() + "')\n";
  ASSERT_EQ(kr::test::run_python(code), 0);

  auto infile = arrow::io::ReadableFile::Open(path.string());
  ASSERT_TRUE(infile.ok()) << infile.status().ToString();
  auto reader = parquet::arrow::OpenFile(*infile, arrow::default_memory_pool());
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  std::shared_ptr<arrow::Table> table;
  ASSERT_TRUE((*reader)->ReadTable(&table).ok());
  ASSERT_EQ(table->num_rows(), 3);
  auto x = std::static_pointer_cast<arrow::DoubleArray>(table->GetColumnByName("x")->chunk(0));
  EXPECT_DOUBLE_EQ(x->Value(0), 1.5);
  EXPECT_DOUBLE_EQ(x->Value(2), -3.0);
}
