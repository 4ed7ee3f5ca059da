/*
 * Writes matrices with `dlmwrite` into temporary folders and compares the resulting bytes,
 * messages, permissions and folder contents. Listing the folder afterwards reveals a temporary
 * file left behind, which comparing the output alone would miss. Failures that depend on
 * process-wide state, such as a file size limit or the user id, are provoked in a forked child
 * that sends its error message back through a pipe. The parent then inspects the files, so its own
 * limits and rights stay as they were.
 */
#include "present/results_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "present/testing_temp_folder.h"
#include "runtime/run_error.h"

namespace kelvora {
namespace {

using test_support::file_bytes;
using test_support::TempFolder;

const Value kTab = Value::text("\\t");  // the two characters backslash and t

// [1 2.5 -3; 4 1e-5 pi]
Value two_by_three() {
  // Elements are given column by column: 1 and 4 form the first column, 2.5 and 1e-5 the second.
  return Value::matrix(2, 3, {1, 4, 2.5, 1e-5, -3, 3.14159265358979312});
}

TEST(DlmwriteTest, WritesTheLayoutOfEachCase) {
  struct Case {
    const char* what;
    Value m, dlm, r, c;
    std::string expected;
  };
  // With r = 2, c = 1 and three columns, an offset line has 3 + 1 - 1 = 3 commas and the data row
  // starts with one. Two rows without columns still give two line feeds, while the empty matrix
  // gives no bytes. In the last case 15 + 2^-52 is already 15 before it is written, since doubles
  // near 15 lie 2^-49 apart.
  const std::vector<Case> cases = {
      {"2x3 with a tab", two_by_three(), kTab, {}, {}, "1\t2.5\t-3\n4\t1e-05\t3.141592653589793\n"},
      {"comma by default", two_by_three(), {}, {}, {}, "1,2.5,-3\n4,1e-05,3.141592653589793\n"},
      {"1x1", Value::scalar(42), kTab, {}, {}, "42\n"},
      {"r=2 c=1", Value::row({7, 8, 9}), Value::text(","), Value::scalar(2), Value::scalar(1),
       ",,,\n,,,\n,7,8,9\n"},
      {"empty matrix", Value::empty(), kTab, {}, {}, ""},
      {"rows without columns", Value::matrix(2, 0, {}), kTab, {}, {}, "\n\n"},
      {"escapes in the delimiter", Value::row({1, 2}), Value::text("\\\\;"), {}, {}, "1\\;2\n"},
      {"the added 2^-52 is kept",
       Value::row({0.0426 + 0x1p-52, 0x1p-52, 15 + 0x1p-52}),
       kTab,
       {},
       {},
       "0.04260000000000022\t2.220446049250313e-16\t15\n"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const auto path = folder / "output.txt";
    dlmwrite(Value::text(path.string()), c.m, c.dlm, c.r, c.c);
    EXPECT_EQ(file_bytes(path), c.expected) << c.what;
  }
}

TEST(DlmwriteTest, ReplacesAnExistingFile) {
  TempFolder folder;
  const auto path = folder / "output.txt";
  // The unnamed stream is destroyed at the end of the statement, so the old text is flushed and
  // the file closed before `dlmwrite` runs.
  std::ofstream(path) << "an older and much longer results file\n";
  dlmwrite(Value::text(path.string()), Value::scalar(1), kTab);
  EXPECT_EQ(file_bytes(path), "1\n");
}

TEST(DlmwriteTest, StopsWithTheMessageOfEachFailure) {
  TempFolder folder;
  const std::string missing = (folder / "no such folder" / "output.txt").string();
  struct Case {
    Value filename, m, dlm, r;
    std::string message;
  };
  // /dev/full can be opened but fails on writing with "No space left on device", which separates
  // the write error from the open error. The infinite R is refused while the layout is computed,
  // before the file is opened.
  const std::vector<Case> cases = {
      {Value::scalar(1), Value::scalar(1), {}, {}, "FILENAME must be a string."},
      // the name is checked before the count
      {Value(), Value(), {}, {}, "FILENAME must be a string."},
      {Value::text("x.txt"), Value(), {}, {}, "Requires at least 2 input arguments."},
      {Value::text(missing), Value::scalar(1), kTab, {}, "Could not open file " + missing},
      {Value::text("/dev/full"),
       two_by_three(),
       kTab,
       {},
       "Could not write file /dev/full: No space left on device"},
      {Value::text((folder / "x.txt").string()), Value::scalar(1), kTab,
       Value::scalar(std::numeric_limits<double>::infinity()),
       "dlmwrite: R must be a finite number."},
  };
  for (const Case& c : cases) {
    try {
      dlmwrite(c.filename, c.m, c.dlm, c.r);
      ADD_FAILURE() << "no error, expected: " << c.message;
    } catch (const RunError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Shows that the infinite offset count stopped the run before any file was created.
  EXPECT_FALSE(std::filesystem::exists(folder / "x.txt"));
}

// Column-major elements of a file of numbers, read back with strtod.
std::vector<double> numbers_in(const std::string& text, std::size_t rows, std::size_t cols) {
  // Fields that are absent from the text stay 0, so a short file shows up as a mismatch in the
  // caller.
  std::vector<double> column_major(rows * cols);
  std::istringstream lines(text);
  std::string line;
  for (std::size_t i = 0; i < rows && std::getline(lines, line); ++i) {
    std::istringstream fields(line);
    std::string field;
    for (std::size_t j = 0; j < cols && std::getline(fields, field, '\t'); ++j) {
      column_major[j * rows + i] = std::strtod(field.c_str(), nullptr);
    }
  }
  return column_major;
}

TEST(DlmwriteTest, EveryNumberReadsBackBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  // The 18 values make a 3 by 6 matrix. They include negative zero, the smallest subnormal, both
  // infinities, and numbers such as 1e17 + 64 whose last digits a fixed short precision would
  // lose.
  const std::vector<double> edge = {0,       -0.0,   0x1p-52,   0.1,  1.0 / 3.0, 1e-300,
                                    5e-324,  400,    1e17 + 64, -inf, inf,       0.0426 + 0x1p-52,
                                    -1.5e-7, 298.15, 1e16,      1e-4, 123.456,   -1e308};
  const std::size_t rows = 3, cols = edge.size() / rows;
  TempFolder folder;
  const auto path = folder / "output.txt";
  dlmwrite(Value::text(path.string()), Value::matrix(rows, cols, edge), kTab);
  const std::vector<double> back = numbers_in(file_bytes(path), rows, cols);
  for (std::size_t k = 0; k < edge.size(); ++k) {
    // Comparing bits tells -0.0 from 0, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back[k]), std::bit_cast<std::uint64_t>(edge[k]))
        << "element " << k << ": " << edge[k];
  }
}

// The names in a folder.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(DlmwriteTest, ReplacingAFileKeepsItsPermissionsAndLeavesNothingElse) {
  using std::filesystem::perms;
  // Owner-only, and open to all: neither is what a new file gets under the usual umask.
  for (const perms mode : {perms::owner_read | perms::owner_write | perms::group_read,
                           perms::owner_read | perms::owner_write | perms::group_read |
                               perms::group_write | perms::others_read | perms::others_write}) {
    TempFolder folder;
    const auto path = folder / "output.txt";
    std::ofstream(path) << "old\n";
    // Setting the mode explicitly bypasses the umask, which only affects files at creation.
    std::filesystem::permissions(path, mode);
    dlmwrite(Value::text(path.string()), Value::row({1, 2}), kTab);
    EXPECT_EQ(file_bytes(path), "1\t2\n");
    // The new content arrives under another name that is renamed over this one, so the old mode
    // survives only if it is carried over to the replacement.
    EXPECT_EQ(std::filesystem::status(path).permissions(), mode);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"output.txt"});
  }
}

TEST(DlmwriteTest, ANewFileGetsThePermissionsOfAnyNewFile) {
  TempFolder folder;
  const auto path = folder / "output.txt";
  const auto reference = folder / "reference.txt";
  std::ofstream(reference) << "";  // created the ordinary way, under the process's umask
  dlmwrite(Value::text(path.string()), Value::scalar(1), kTab);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::status(reference).permissions());
}

TEST(DlmwriteTest, ALinkToAFileReplacesTheFileAndKeepsTheLink) {
  TempFolder folder;
  // The real file lives in another folder than the link, so a replacement that ignored the link
  // would change the wrong folder.
  std::filesystem::create_directory(folder / "data");
  const auto real = folder / "data" / "results.txt";
  std::ofstream(real) << "old\n";
  const auto link = folder / "latest.txt";
  std::filesystem::create_symlink(real, link);
  dlmwrite(Value::text(link.string()), Value::scalar(7), kTab);
  // Renaming over the link itself would have left a regular file here and the old text in the
  // target.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(file_bytes(real), "7\n");
  EXPECT_EQ(names_in(folder / "data"), std::set<std::string>{"results.txt"});
}

TEST(DlmwriteTest, APipeIsWrittenInPlace) {
  TempFolder folder;
  const auto fifo = folder / "results.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a pipe for writing blocks until someone opens it for reading, so the reader needs a
  // thread of its own.
  std::thread reader([&] { received = file_bytes(fifo); });
  dlmwrite(Value::text(fifo.string()), two_by_three(), kTab);
  // The reader ends when the writer closes the pipe; only after the join may `received` be read
  // from this thread.
  reader.join();
  EXPECT_EQ(received, "1\t2.5\t-3\n4\t1e-05\t3.141592653589793\n");
  EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"results.fifo"});
}

// Runs `body` in a child process after `restrict` has limited what that process may do.
// Returns the message of the run-time error the body raised, or "" when it raised none.
std::string message_in_child(const std::function<void()>& restrict,
                             const std::function<void()>& body) {
  int channel[2];
  if (pipe(channel) != 0) return "pipe failed";
  // Limits and user ids changed after the fork belong to the child alone, so they cannot leak into
  // later tests.
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    // The restriction comes after the fork and before the body, so only the child's work runs
    // under it.
    restrict();
    std::string message;
    try {
      body();
    } catch (const RunError& e) {
      message = e.what();
    }
    const ssize_t ignored = write(channel[1], message.data(), message.size());
    (void)ignored;
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // would otherwise print pending test output twice.
    _exit(0);
  }
  // The parent must drop its copy of the write end, or the read loop below would never see end of
  // file.
  close(channel[1]);
  std::string message;
  char chunk[256];
  // Reads until the child's end closes, and before waiting for the child, so a message larger than
  // the pipe's buffer cannot leave both processes blocked.
  for (ssize_t n; (n = read(channel[0], chunk, sizeof chunk)) > 0;) message.append(chunk, n);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Catches a child that was killed by a signal or that left with status 2 because it could not
  // change its user.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not end normally";
  return message;
}

// Files may not grow beyond `limit` bytes; with the signal for that ignored, a write past the
// limit fails with "File too large".
std::function<void()> file_size_limit(rlim_t limit) {
  // The limit is captured by value because the returned function runs after this call has ended.
  return [limit] {
    // By default this signal kills the process, and then no message would come back.
    signal(SIGXFSZ, SIG_IGN);
    rlimit size{};
    // Reading the current limits first keeps the hard limit unchanged; only the soft one is
    // lowered.
    getrlimit(RLIMIT_FSIZE, &size);
    size.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &size);
  };
}

// The superuser may write any file: it becomes an ordinary user ("nobody").
void as_ordinary_user() {
  constexpr uid_t kNobody = 65534;
  if (geteuid() != 0) return;
  // The group must change first: once the user id is given up, the process no longer has the right
  // to change its group.
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
}

TEST(DlmwriteTest, AFileThatMayNotBeWrittenIsNotReplaced) {
  TempFolder folder;
  const auto path = folder / "output.txt";
  std::ofstream(path) << "kept\n";
  // The folder takes new names from anyone; only the file itself is read-only.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  // The owner loses write permission too, so the file is refused even when the tests already run
  // as the ordinary user who created it.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  const std::string message = message_in_child(
      as_ordinary_user, [&] { dlmwrite(Value::text(path.string()), Value::scalar(1), kTab); });
  EXPECT_EQ(message, "Could not open file " + path.string());
  // A rename needs rights on the folder only and would have succeeded here, so the surviving text
  // shows that the file's own permissions were respected.
  EXPECT_EQ(file_bytes(path), "kept\n");
  EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"output.txt"});
}

// A result matrix of a few hundred kilobytes, far beyond the limit below.
Value large_matrix() {
  std::vector<double> data(2000 * 18);
  // Most of these quotients need some 16 or more digits, which makes the text long; the + 3 also
  // keeps the divisor away from zero.
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = 1.0 / static_cast<double>(k + 3);
  return Value::matrix(2000, 18, std::move(data));
}

TEST(DlmwriteTest, AFailedWriteLeavesTheEarlierFileOrNone) {
  constexpr rlim_t kLimit = 10000;  // bytes: room for a few rows only
  struct Case {
    const char* what;
    const char* earlier;  // content before the write, or nullptr for no file
  };
  const Case cases[] = {{"an earlier file survives", "an earlier result\n"},
                        {"no file appears", nullptr}};
  for (const Case& c : cases) {
    TempFolder folder;
    const auto path = folder / "output.txt";
    if (c.earlier != nullptr) std::ofstream(path) << c.earlier;
    // The child works in the same folder as the parent, so whatever it leaves behind is visible to
    // the checks below.
    const std::string message = message_in_child(file_size_limit(kLimit), [&] {
      dlmwrite(Value::text(path.string()), large_matrix(), kTab);
    });
    EXPECT_EQ(message, "Could not write file " + path.string() + ": File too large") << c.what;
    if (c.earlier != nullptr) {
      EXPECT_EQ(file_bytes(path), c.earlier) << c.what;
      EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"output.txt"}) << c.what;
    } else {
      // With no earlier file the folder must be empty: neither a partial result nor the temporary
      // file may remain.
      EXPECT_TRUE(names_in(folder.path()).empty()) << c.what;
    }
  }
  // The same write within the limit succeeds: the limit, not the writer, made it fail.
  TempFolder folder;
  const auto path = folder / "output.txt";
  // An empty message means that the body raised no run-time error; the two bytes written are far
  // below the limit.
  EXPECT_EQ(message_in_child(file_size_limit(kLimit),
                             [&] { dlmwrite(Value::text(path.string()), Value::scalar(1), kTab); }),
            "");
  EXPECT_EQ(file_bytes(path), "1\n");
}

}  // namespace
}  // namespace kelvora
