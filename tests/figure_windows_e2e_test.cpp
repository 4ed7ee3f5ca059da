// The simulator as a person runs it on a desktop: at a terminal (a pseudo-terminal here) with
// a virtual X display started by the test. The answers are typed as their questions appear,
// the progress bar runs on the terminal, and the figure windows stay until the user has
// closed every one.

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "present/testing_temp_folder.h"

// Xlib last: its macros (None, Bool, Status) would rewrite the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::TempFolder;

// Bounds every wait; a sound run under the sanitizers needs a few seconds for all of them.
constexpr auto kPatience = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(50);
// Every figure window opens at the size of the figure files.
constexpr int kWindowWidth = 1000;
constexpr int kWindowHeight = 750;
// Wide enough that no prompt wraps, so each question arrives as one run of text.
constexpr unsigned short kTerminalColumns = 200;
constexpr unsigned short kTerminalRows = 50;
// A 60 h batch sampled every 0.5 h.
constexpr int kIntervals = 120;
constexpr std::string_view kProgressText = "New batch in progress ...";

struct Exchange {
  const char* prompt;
  const char* answer;  // typed, then Enter
};

// A PID batch of 60 h at 0.5 h on every default: ramp feed profile, all four plot groups,
// results into output.txt.
constexpr Exchange kDialogue[] = {
    {"Simulation time (h): ", "60"},
    {"Sampling time (h): ", "0.5"},
    {"Enter initial conditions (type 1) / Defaults (Hit Enter): ", ""},
    {"Enter set points (type 3) / Defaults (Hit Enter): ", ""},
    {"Enter temperature controller settings (type 5) / Defaults (Hit Enter): ", ""},
    {"Choose controller type for pH (On-Off / PID) (0 / 1): ", "1"},
    {"Enter pH PID controller settings (type 7) / Defaults (Hit Enter): ", ""},
    {"Set point gap for acid flow (Default=0.05): ", ""},
    {"Enter simulation conditions (type 9) / Defaults (Hit Enter): ", ""},
    {"Do you want to generate glucose feed profile (Yes=Hit Enter, No=0): ", ""},
    {"Ramp (1=Default), Exponential (2): ", ""},
    {"Please enter drift slope (+/-, e.g., 0.001): ", ""},
    {"Choose the plot(s) to be generated (Defaults (Hit Enter)) / No plots: (12) ", ""},
    {"Your choice:[Default=5] ", ""},
    {"Do you want to write simulation results into a text file? [Yes (1 by default) / No (0)]: ",
     ""},
};

fs::path bin_folder() {
  if (const char* bin = std::getenv("KELVORA_BIN")) return bin;
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// Where the screenshot of a window is kept for people to look at: beside the bin folder.
fs::path screenshot_path() {
  return bin_folder().parent_path() / "kelvorav20_window.png";
}

// A virtual X server on a display number it picks itself (-displayfd), stopped at the end.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd",   fd,          "-screen",
                                     "0",    "1280x1024x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const bool spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned) name_ = read_display_number(fds[0]);
    ::close(fds[0]);
    if (!spawned) pid_ = 0;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  static std::string read_display_number(int fd) {
    std::string number;
    pollfd p{fd, POLLIN, 0};
    char ch;
    while (poll(&p, 1, 10000) == 1 && read(fd, &ch, 1) == 1 && ch != '\n') number.push_back(ch);
    return number.empty() ? "" : ":" + number;
  }

  pid_t pid_ = 0;
  std::string name_;
};

// The simulator on a pseudo-terminal in `folder` with DISPLAY set to `display`: standard
// input, output and error are all the terminal, as for a person at a desktop terminal.
// Everything the program writes to the terminal is collected.
class TerminalRun {
 public:
  TerminalRun(const fs::path& folder, const std::string& display) {
    const std::string program = (bin_folder() / "kelvorav20").string();
    winsize size{
        .ws_row = kTerminalRows, .ws_col = kTerminalColumns, .ws_xpixel = 0, .ws_ypixel = 0};
    pid_ = forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (chdir(folder.c_str()) != 0) _exit(126);
      unsetenv("WAYLAND_DISPLAY");
      setenv("DISPLAY", display.c_str(), 1);
      setenv("TERM", "xterm", 1);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (fd_ >= 0) fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~TerminalRun() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  // Waits until `prompt` shows after what was answered so far, then types `answer` and
  // Enter. False when the program ended or the time ran out first.
  bool answer(std::string_view prompt, std::string_view answer) {
    const auto end = Clock::now() + kPatience;
    std::size_t at;
    while ((at = output_.find(prompt, answered_up_to_)) == std::string::npos) {
      if (poll_exit() || Clock::now() > end) return false;
      std::this_thread::sleep_for(kPoll);
    }
    answered_up_to_ = at + prompt.size();
    const std::string keys = std::string(answer) + "\r";  // Enter, as a terminal sends it
    return write(fd_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

  // Collects output; the exit status once the program has ended.
  std::optional<int> poll_exit() {
    drain();
    int status;
    if (!status_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      drain();
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  std::optional<int> wait_exit() {
    const auto end = Clock::now() + kPatience;
    while (!poll_exit() && Clock::now() < end) std::this_thread::sleep_for(kPoll);
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  void drain() {
    char buffer[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = read(fd_, buffer, sizeof buffer)) > 0) output_.append(buffer, n);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<int> status_;
  std::string output_;
  std::size_t answered_up_to_ = 0;
};

// The lines a terminal shows once `output` has been written to it: a carriage return goes
// back to the start of the line and what follows overwrites it; a line feed starts the next.
std::vector<std::string> screen_lines(std::string_view output) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (char ch : output) {
    std::string& line = lines.back();
    if (ch == '\r') {
      column = 0;
    } else if (ch == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = ch;
      } else {
        line.push_back(ch);
      }
      ++column;
    }
  }
  return lines;
}

int line_count(const fs::path& path) {
  const std::string text = test_support::file_bytes(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct XDisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using XDisplay = std::unique_ptr<Display, XDisplayCloser>;

struct ShownWindow {
  Window id;
  int width, height;
};

// The viewable top-level windows whose title starts with "Figure", by title.
std::map<std::string, ShownWindow> figure_windows(Display* display) {
  std::map<std::string, ShownWindow> found;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned int i = 0; i < count; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes;
    if (XFetchName(display, children[i], &name) && name != nullptr &&
        std::string(name).starts_with("Figure") &&
        XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found[name] = {children[i], attributes.width, attributes.height};
    }
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::map<std::string, ShownWindow> wait_for_windows(Display* display, std::size_t count,
                                                    TerminalRun& run) {
  const auto end = Clock::now() + kPatience;
  auto found = figure_windows(display);
  while (found.size() < count && Clock::now() < end && !run.poll_exit()) {
    std::this_thread::sleep_for(kPoll);
    found = figure_windows(display);
  }
  return found;
}

// The window's pixels as cairo RGB24 words.
Surface capture(Display* display, const ShownWindow& window) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, window.width, window.height));
  XImage* image =
      XGetImage(display, window.id, 0, 0, window.width, window.height, AllPlanes, ZPixmap);
  if (image == nullptr) return surface;
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < window.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < window.width; ++x) row[x] = XGetPixel(image, x, y) & 0xffffff;
  }
  cairo_surface_mark_dirty(surface.get());
  XDestroyImage(image);
  return surface;
}

// The number of pixels in which two surfaces of the same size differ in colour; -1 when the
// sizes differ.
long differing_pixels(cairo_surface_t* a, cairo_surface_t* b) {
  const int width = cairo_image_surface_get_width(a);
  const int height = cairo_image_surface_get_height(a);
  if (width != cairo_image_surface_get_width(b) || height != cairo_image_surface_get_height(b)) {
    return -1;
  }
  long differing = 0;
  for (int y = 0; y < height; ++y) {
    const auto* ra = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(a) +
                                                            y * cairo_image_surface_get_stride(a));
    const auto* rb = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(b) +
                                                            y * cairo_image_surface_get_stride(b));
    for (int x = 0; x < width; ++x) differing += (ra[x] & 0xffffff) != (rb[x] & 0xffffff);
  }
  return differing;
}

// Captures the window until it shows `expected` or the time is up; the last difference.
long wait_until_shown(Display* display, const ShownWindow& window, cairo_surface_t* expected,
                      Surface& captured) {
  const auto end = Clock::now() + kPatience;
  long differing;
  do {
    captured = capture(display, window);
    differing = differing_pixels(captured.get(), expected);
  } while (differing != 0 && Clock::now() < end && (std::this_thread::sleep_for(kPoll), true));
  return differing;
}

// What a window manager sends when the user clicks a window's close button.
void press_close_button(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// Gives the window the keyboard and types one key in it.
void type_key(Display* display, Window window, KeySym key) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the focus arrive
  XEvent event{};
  event.xkey.display = display;
  event.xkey.window = window;
  event.xkey.root = DefaultRootWindow(display);
  event.xkey.time = CurrentTime;
  event.xkey.same_screen = True;
  event.xkey.keycode = XKeysymToKeycode(display, key);
  for (int type : {KeyPress, KeyRelease}) {
    event.xkey.type = type;
    XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
  }
  XFlush(display);
}

// Repeats `act` (a close request) until the window titled `title` has gone; false when it
// is still there after the time allowed. Repeating covers a key typed before the window had
// the keyboard.
bool closes(Display* display, const std::string& title, const std::function<void()>& act) {
  const auto end = Clock::now() + kPatience;
  while (Clock::now() < end) {
    act();
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(kPoll);
      if (!figure_windows(display).contains(title)) return true;
    }
  }
  return false;
}

TEST(FigureWindowsEndToEnd, ABatchAtATerminalShowsItsFiguresUntilTheUserClosesThem) {
  VirtualDisplay server;
  if (!server.ok()) GTEST_SKIP() << "Xvfb could not start: no virtual display for this test";
  XDisplay display(XOpenDisplay(server.name().c_str()));
  ASSERT_TRUE(display) << server.name();
  // A window can go between a look and a request; Xlib's default answer would end the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* x = display.get();
  TempFolder folder;
  TerminalRun run(folder.path(), server.name());

  for (const Exchange& exchange : kDialogue) {
    ASSERT_TRUE(run.answer(exchange.prompt, exchange.answer))
        << "no question \"" << exchange.prompt << "\"; the terminal showed:\n"
        << run.output();
  }

  auto windows = wait_for_windows(x, 4, run);
  ASSERT_EQ(windows.size(), 4u) << run.output();
  for (int n = 1; n <= 4; ++n) {
    const std::string title = "Figure " + std::to_string(n);
    ASSERT_TRUE(windows.contains(title)) << title;
    EXPECT_EQ(windows[title].width, kWindowWidth) << title;
    EXPECT_EQ(windows[title].height, kWindowHeight) << title;
    EXPECT_TRUE(fs::exists(folder / ("figure" + std::to_string(n) + ".png"))) << n;
  }
  EXPECT_EQ(line_count(folder / "output.txt"), kIntervals);

  // The last window opened is on top: it shows exactly the pixels of its figure file.
  const Surface file(cairo_image_surface_create_from_png((folder / "figure4.png").c_str()));
  ASSERT_EQ(cairo_surface_status(file.get()), CAIRO_STATUS_SUCCESS);
  Surface shown;
  EXPECT_EQ(wait_until_shown(x, windows["Figure 4"], file.get(), shown), 0);
  cairo_surface_write_to_png(shown.get(), screenshot_path().c_str());

  EXPECT_TRUE(closes(x, "Figure 1", [&] { press_close_button(x, windows["Figure 1"].id); }));
  EXPECT_TRUE(closes(x, "Figure 2", [&] { press_close_button(x, windows["Figure 2"].id); }));
  EXPECT_TRUE(closes(x, "Figure 3", [&] { type_key(x, windows["Figure 3"].id, XK_Escape); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(run.poll_exit()) << "the run ended with a window still open";
  EXPECT_TRUE(closes(x, "Figure 4", [&] { type_key(x, windows["Figure 4"].id, XK_q); }));

  EXPECT_EQ(run.wait_exit(), 0) << run.output();
  EXPECT_TRUE(figure_windows(x).empty());
  // The bar ran on the terminal (its standard error) and left no trace on the screen.
  EXPECT_NE(run.output().find(kProgressText), std::string::npos) << run.output();
  for (const std::string& line : screen_lines(run.output())) {
    EXPECT_EQ(line.find(kProgressText), std::string::npos) << line;
  }
  EXPECT_EQ(run.output().find("Warning"), std::string::npos) << run.output();
}

}  // namespace
}  // namespace kelvora
