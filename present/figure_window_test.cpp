// End-to-end checks of the figure windows: the demo program runs as a person would run the
// program (on a terminal, through a pseudo-terminal) or as a script would (answers piped in),
// on a virtual X display started here.

#include "present/figure_window.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "present/figure_render.h"
#include "present/graphics.h"
#include "present/result_plots.h"
#include "present/testing_made_up_batch.h"
#include "present/testing_temp_folder.h"

// Xlib last: its macros (None, Bool, Status) would rewrite the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace kelvora {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::TempFolder;

// The sanitizer build draws slowly; these bound waits that normally take a second or two.
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kExitTimeout = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(50);
// A display number no server listens on: a program that tried to open it would warn.
constexpr const char* kRefusingDisplay = ":1999";

std::filesystem::path bin_folder() {
  if (const char* bin = std::getenv("KELVORA_BIN")) return bin;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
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

// The demo program running in `folder`, with DISPLAY set to `display` (unset when empty),
// on a pseudo-terminal when `on_terminal`, else with standard input from /dev/null and its
// output into a pipe. Everything it writes is collected.
class Demo {
 public:
  Demo(const std::filesystem::path& folder, const std::string& display, bool on_terminal,
       const char* choice = "5") {
    const std::string program = (bin_folder() / "figure_window_demo").string();
    int out[2] = {-1, -1};
    if (on_terminal) {
      pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    } else if (pipe(out) == 0) {
      pid_ = fork();
      fd_ = out[0];
    }
    if (pid_ == 0) {
      if (!on_terminal) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
      }
      if (chdir(folder.c_str()) != 0) _exit(126);
      unsetenv("WAYLAND_DISPLAY");
      display.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", display.c_str(), 1);
      execl(program.c_str(), program.c_str(), choice, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!on_terminal && out[1] >= 0) ::close(out[1]);
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Demo() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Collects output; the exit status once the program has ended.
  std::optional<int> poll_exit() {
    drain();
    int status;
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      drain();
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  std::optional<int> wait_exit(Clock::duration timeout) {
    const auto end = Clock::now() + timeout;
    while (!poll_exit() && Clock::now() < end) std::this_thread::sleep_for(kPoll);
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  void drain() {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) output_.append(buffer, n);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<int> status_;
  std::string output_;
};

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
                                                    Demo& demo) {
  const auto end = Clock::now() + kStartTimeout;
  auto found = figure_windows(display);
  while (found.size() < count && Clock::now() < end && !demo.poll_exit()) {
    std::this_thread::sleep_for(kPoll);
    found = figure_windows(display);
  }
  return found;
}

// The window's pixels as cairo RGB24 words.
Surface capture(Display* display, const ShownWindow& window) {
  XImage* image =
      XGetImage(display, window.id, 0, 0, window.width, window.height, AllPlanes, ZPixmap);
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, window.width, window.height));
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

// The number of pixels in which two RGB24 surfaces of the same size differ.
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
  const auto end = Clock::now() + kStartTimeout;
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
  const auto end = Clock::now() + kStartTimeout;
  while (Clock::now() < end) {
    act();
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(kPoll);
      if (!figure_windows(display).contains(title)) return true;
    }
  }
  return false;
}

// Where the screenshot of a figure window is kept for people to look at.
std::filesystem::path screenshot_path() {
  return bin_folder().parent_path() / "figure_window.png";
}

TEST(FigureWindowTest, AnInteractiveRunShowsEveryFigureUntilTheUserClosesThem) {
  VirtualDisplay server;
  if (!server.ok()) GTEST_SKIP() << "Xvfb could not start: no virtual display for this test";
  XDisplay display(XOpenDisplay(server.name().c_str()));
  ASSERT_TRUE(display) << server.name();
  // A window can go between a look and a request; Xlib's default answer would end the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  TempFolder folder;
  Demo demo(folder.path(), server.name(), /*on_terminal=*/true);

  auto windows = wait_for_windows(display.get(), 4, demo);
  ASSERT_EQ(windows.size(), 4u) << demo.output();
  for (int n = 1; n <= 4; ++n) {
    const std::string title = "Figure " + std::to_string(n);
    ASSERT_TRUE(windows.contains(title)) << title;
    EXPECT_EQ(windows[title].width, kFigureWidth) << title;
    EXPECT_EQ(windows[title].height, kFigureHeight) << title;
    EXPECT_TRUE(std::filesystem::exists(folder / ("figure" + std::to_string(n) + ".png")));
  }

  // The last window opened is on top: it shows exactly the pixels of its figure file.
  const Surface file(cairo_image_surface_create_from_png((folder / "figure4.png").c_str()));
  Surface shown;
  EXPECT_EQ(wait_until_shown(display.get(), windows["Figure 4"], file.get(), shown), 0);
  cairo_surface_write_to_png(shown.get(), screenshot_path().c_str());

  // Resized, the window draws the figure anew at its new size.
  XResizeWindow(display.get(), windows["Figure 4"].id, 600, 400);
  XSync(display.get(), False);
  Graphics same;
  plotvat(same, Value::scalar(5), test_support::made_up_results());
  const Surface smaller = render_figure(same.figures()[3], 600, 400);
  EXPECT_EQ(
      wait_until_shown(display.get(), {windows["Figure 4"].id, 600, 400}, smaller.get(), shown), 0);

  Display* x = display.get();
  EXPECT_TRUE(closes(x, "Figure 1", [&] { press_close_button(x, windows["Figure 1"].id); }));
  EXPECT_TRUE(closes(x, "Figure 2", [&] { press_close_button(x, windows["Figure 2"].id); }));
  EXPECT_TRUE(closes(x, "Figure 3", [&] { type_key(x, windows["Figure 3"].id, XK_Escape); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(demo.poll_exit()) << "returned with a window still open";
  EXPECT_TRUE(closes(x, "Figure 4", [&] { type_key(x, windows["Figure 4"].id, XK_q); }));

  EXPECT_EQ(demo.wait_exit(kExitTimeout), 0) << demo.output();
  EXPECT_TRUE(figure_windows(display.get()).empty());
  EXPECT_EQ(demo.output().find("Warning"), std::string::npos) << demo.output();
}

TEST(FigureWindowTest, WithoutADisplayTheRunWritesItsFilesAndEndsAtOnce) {
  TempFolder folder;
  Demo demo(folder.path(), "", /*on_terminal=*/true);
  EXPECT_EQ(demo.wait_exit(kExitTimeout), 0);
  EXPECT_EQ(demo.output(), "");
  EXPECT_TRUE(std::filesystem::exists(folder / "figure4.png"));
}

TEST(FigureWindowTest, PipedAnswersNeverTouchTheDisplay) {
  // Had the program tried the display, the refusal would show as a warning.
  TempFolder folder;
  Demo demo(folder.path(), kRefusingDisplay, /*on_terminal=*/false);
  EXPECT_EQ(demo.wait_exit(kExitTimeout), 0);
  EXPECT_EQ(demo.output(), "");
  EXPECT_TRUE(std::filesystem::exists(folder / "figure4.png"));
}

TEST(FigureWindowTest, PipedAnswersOnAWorkingDisplayOpenNoWindowAndDoNotWait) {
  VirtualDisplay server;
  if (!server.ok()) GTEST_SKIP() << "Xvfb could not start: no virtual display for this test";
  TempFolder folder;
  Demo demo(folder.path(), server.name(), /*on_terminal=*/false);
  EXPECT_EQ(demo.wait_exit(kExitTimeout), 0);
  EXPECT_EQ(demo.output(), "");
}

TEST(FigureWindowTest, ARefusedDisplayFallsBackToTheFilesWithOneWarning) {
  TempFolder folder;
  Demo demo(folder.path(), kRefusingDisplay, /*on_terminal=*/true);
  EXPECT_EQ(demo.wait_exit(kExitTimeout), 0);
  const std::string warning = "Warning: Figure windows cannot be shown";
  const std::size_t first = demo.output().find(warning);
  EXPECT_NE(first, std::string::npos) << demo.output();
  EXPECT_EQ(demo.output().find(warning, first + 1), std::string::npos) << demo.output();
  for (int n = 1; n <= 4; ++n) {
    EXPECT_TRUE(std::filesystem::exists(folder / ("figure" + std::to_string(n) + ".png")));
  }
}

TEST(FigureWindowTest, ARunWithoutFiguresNeverTouchesTheDisplay) {
  TempFolder folder;
  Demo demo(folder.path(), kRefusingDisplay, /*on_terminal=*/true, "0");
  EXPECT_EQ(demo.wait_exit(kExitTimeout), 0);
  EXPECT_EQ(demo.output(), "");
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace kelvora
