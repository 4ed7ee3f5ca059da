// trisweep end to end through the mexcall command: rows on standard output, the warning and
// the messages on standard error, the exit status.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/mex/testing_mexcall.h"
#include "plugins/trisweep/trisweep_testing.h"

namespace kelvora::trisweep::testing {
namespace {

using test_support::MexcallOutcome;

// Runs the mexcall command and compares its status, output and errors with exact expectations. The
// table test and the file test go through the fixture's mexcall helper, which takes the argument
// text and returns all three. The full-device test writes its own shell command, since it needs
// standard output sent elsewhere. The file test also triangulates the same points in process and
// expects equal rows in equal order.
class MexcallTrisweep : public test_support::MexcallFixture {};

TEST_F(MexcallTrisweep, RowsWarningsAndMessages) {
  const std::string warning =
      "Warning: Degenerate case: collinear points. Possible incorrect triangulation.\n";
  struct Case {
    std::string arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"trisweep '[0 1 0.3]' '[0 0.2 1]'", 0, "3\t2\t1\n", ""},
      {"trisweep '[0 1 0.3]' '[0 0.2 1]' str:sorted", 0, "3\t2\t1\n", ""},
      {"-n 0 trisweep '[0 2 2.2 0.1]' '[0;0.1;2;1.8]'", 0, "4\t2\t1\n4\t3\t2\n", ""},
      {"trisweep '[0 1 2 3]' '[0 0 0 0]'", 0, "", warning},
      {"trisweep '[0 1 0 2]' '[0 1 0 2]'", 1, "", "x-y data must be unique\n"},
      {"trisweep '[0 1 0.3]' '[0 0.2 1]' str:Sorted", 1, "",
       "Third input parameter must be the string 'sorted'\n"},
      {"-n 2 trisweep 1", 1, "", "Wrong number of input parameters.\n"},
      {"-n 2 trisweep 1 '[1 2]'", 1, "", "Too many output arguments.\n"},
      {"trisweep 1 '[1 2]'", 1, "", "X and Y must be the same size.\n"},
      {"trisweep 'sparse:[0 0 0 0 0 0 0 1]' 'sparse:[0 0 0 0 0 0 1 0]'", 1, "",
       "X and Y must be full arrays, not sparse.\n"},
  };
  for (const Case& c : cases) {
    const MexcallOutcome run = mexcall(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments;
    EXPECT_EQ(run.out, c.out) << c.arguments;
    EXPECT_EQ(run.err, c.err) << c.arguments;
  }
}

TEST_F(MexcallTrisweep, RowsThatCannotBeWrittenAreAFailure) {
  const std::string err = (dir_ / "stderr").string();
  // Writes to /dev/full fail for want of space, so the rows are lost while the message still
  // reaches the file behind 2>.
  const std::string command = test_support::mexcall_bin_dir() +
                              "/mexcall trisweep '[0 1 0.3]' '[0 0.2 1]' >/dev/full 2>" + err;
  // std::system returns a wait status, not the exit code, so a normal exit must be confirmed
  // before WEXITSTATUS means anything.
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(test_support::read_text(err),
            "could not write standard output: No space left on device\n");
}

TEST_F(MexcallTrisweep, PointsFromFilesGiveADelaunayTriangulation) {
  PointMaker make(99);
  const std::vector<Point> points = make.uniform(500);
  std::ofstream xs(dir_ / "x.txt"), ys(dir_ / "y.txt");
  // Seventeen significant digits bring each double back exactly; the default six would move the
  // points and could change the rows.
  xs.precision(17);
  ys.precision(17);
  for (const Point& p : points) {
    xs << p.x << '\n';
    ys << p.y << '\n';
  }
  // Closing flushes the buffers, so the command reads complete files.
  xs.close();
  ys.close();

  const MexcallOutcome run =
      mexcall("trisweep @" + (dir_ / "x.txt").string() + " @" + (dir_ / "y.txt").string());
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<Row> rows;
  std::istringstream lines(run.out);
  Row row;
  while (lines >> row[0] >> row[1] >> row[2]) rows.push_back(row);
  EXPECT_EQ(rows, triangulate_points(points).rows);
  EXPECT_TRUE(is_delaunay(points, rows));
}

}  // namespace
}  // namespace kelvora::trisweep::testing
