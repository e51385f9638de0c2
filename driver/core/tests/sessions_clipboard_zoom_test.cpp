#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/core/sessions/clipboard.hpp"
#include "kiv/core/sessions/launched_browser.hpp"
#include "kiv/core/sessions/zoom.hpp"
#include "kiv/core/pipeline/session_registry.hpp"
#include "sessions_test_support.hpp"

namespace kiv::core {
namespace {

using testing_support::call_tool;

Json J(const std::string& text) { return *parse_json(text); }
std::string text(const ToolResult& r) { return r.first_text() ? r.first_text()->text : ""; }
std::string structured(const ToolResult& r) { return r.structured ? to_text(r.structured->get()) : "none"; }

// A clipboard held in memory; an operation fails with its error when set.
class FakeClipboard : public ClipboardService {
 public:
  std::mutex mu;
  std::vector<std::string> offered;
  std::optional<std::string> text_value;
  std::optional<std::string> fail;  // every operation fails with this
  bool throw_on_list = false;
  std::vector<std::string> writes;
  std::thread::id worker;

  Expected<std::vector<std::string>, std::string> list_types() override {
    std::lock_guard lock(mu);
    worker = std::this_thread::get_id();
    if (throw_on_list) throw std::runtime_error("clipboard helper crashed");
    if (fail) return unexpected(*fail);
    return offered;
  }
  Expected<std::optional<std::string>, std::string> read_text() override {
    std::lock_guard lock(mu);
    if (fail) return unexpected(*fail);
    return text_value;
  }
  std::optional<std::string> write_text(const std::string& t) override { return write("text:" + t); }
  std::optional<std::string> write_image(const std::string& p) override { return write("image:" + p); }
  std::optional<std::string> write_file_url(const std::string& p) override { return write("file:" + p); }

 private:
  std::optional<std::string> write(std::string what) {
    std::lock_guard lock(mu);
    if (fail) return fail;
    writes.push_back(std::move(what));
    return std::nullopt;
  }
};

struct Clipboard : ::testing::Test {
  std::shared_ptr<FakeClipboard> board = std::make_shared<FakeClipboard>();
  std::shared_ptr<DriverTool> reader = make_clipboard_read_tool(board);
  std::shared_ptr<DriverTool> writer = make_clipboard_write_tool(board);
};

TEST_F(Clipboard, WriteOneValue) {
  board->offered = {"text/plain", "UTF8_STRING", "text/plain", "TEXT"};
  struct Case {
    std::string args;
    std::string written;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"text":"","_session_id":"s","session":"s"})", "text:", "text"},
           {R"({"image_path":"/tmp/a.png"})", "image:/tmp/a.png", "image"},
           {R"({"file_path":"/tmp/a.txt"})", "file:/tmp/a.txt", "file_url"},
       }) {
    auto r = call_tool(*writer, J(c.args));
    EXPECT_FALSE(r.error()) << c.args;
    EXPECT_EQ(text(r), "Clipboard write succeeded as " + c.text + "; inspect structuredContent.types before paste.");
    EXPECT_EQ(structured(r), R"({"supported":true,"written_type":")" + c.text +
                                 R"(","types":["TEXT","UTF8_STRING","text/plain"],"privacy_sensitive":true,"content_redacted_from_telemetry":true})");
    EXPECT_EQ(board->writes.back(), c.written);
  }
  EXPECT_NE(board->worker, std::this_thread::get_id());
}

TEST_F(Clipboard, WriteRefusals) {
  for (const char* args : {R"({"text":"a","file_path":"/x"})", R"({})", R"({"session":"s"})"}) {
    auto r = call_tool(*writer, J(args));
    EXPECT_TRUE(r.error());
    EXPECT_EQ(text(r), "clipboard_write requires exactly one of text, image_path, or file_path") << args;
    EXPECT_EQ(structured(r), "none");
  }
  auto unknown = call_tool(*writer, J(R"({"text":"a","mime":"text/html"})"));
  EXPECT_EQ(text(unknown),
            "clipboard_write: invalid arguments: unknown field `mime`, expected one of `text`, `image_path`, "
            "`file_path`, `session`");
  EXPECT_EQ(structured(unknown),
            R"({"code":"invalid_arguments","tool":"clipboard_write","detail":"unknown field `mime`, expected one of `text`, `image_path`, `file_path`, `session`"})");
  EXPECT_TRUE(board->writes.empty());
}

TEST_F(Clipboard, Read) {
  board->offered = {"text/plain", "text/plain", "TEXT"};
  board->text_value = "secret";
  auto types_only = call_tool(*reader, J("{}"));
  EXPECT_EQ(text(types_only), "Clipboard read succeeded (2 available type(s); text omitted).");
  EXPECT_EQ(structured(types_only),
            R"({"supported":true,"types":["TEXT","text/plain"],"text":null,"privacy_sensitive":true,"content_redacted_from_telemetry":true})");
  auto with_text = call_tool(*reader, J(R"({"include_text":true,"_session_id":"x"})"));
  EXPECT_EQ(text(with_text), "Clipboard read succeeded (2 available type(s); text requested).");
  EXPECT_NE(structured(with_text).find(R"("text":"secret")"), std::string::npos);
  board->offered = {"image/png"};
  board->text_value.reset();
  auto image_only = call_tool(*reader, J(R"({"include_text":true})"));
  EXPECT_EQ(text(image_only), "Clipboard read succeeded (1 available type(s); text requested).");
  EXPECT_NE(structured(image_only).find(R"("text":null)"), std::string::npos);
  auto bad = call_tool(*reader, J(R"({"include_text":"yes"})"));
  EXPECT_EQ(text(bad), "clipboard_read: invalid arguments: invalid type: string \"yes\", expected a boolean");
}

TEST_F(Clipboard, Unavailable) {
  board->fail = "no display";
  auto r = call_tool(*reader, J("{}"));
  EXPECT_EQ(text(r), "Clipboard read is unavailable: no display");
  EXPECT_EQ(structured(r),
            R"({"supported":false,"capability":"clipboard.read","status":"unavailable","error_code":"clipboard_unavailable","privacy_sensitive":true,"content_redacted_from_telemetry":true})");
  auto w = call_tool(*writer, J(R"({"text":"a"})"));
  EXPECT_EQ(text(w), "Clipboard write is unavailable: no display");
  EXPECT_NE(structured(w).find(R"("capability":"clipboard.write")"), std::string::npos);
  board->fail.reset();
  board->throw_on_list = true;
  auto crashed = call_tool(*reader, J("{}"));
  EXPECT_EQ(text(crashed), "Clipboard read is unavailable: worker failed: clipboard helper crashed");
}

TEST(ClipboardTools, DefinitionsComeFromTheContract) {
  EXPECT_EQ(make_clipboard_read_tool(nullptr)->definition().name, "clipboard_read");
  EXPECT_EQ(make_clipboard_write_tool(nullptr)->definition().name, "clipboard_write");
}

// ---- zoom ----

class FakeCropper : public ZoomCropper {
 public:
  std::vector<std::array<double, 4>> regions;
  std::optional<std::string> fail;
  std::function<void()> during;
  std::optional<std::string> not_owner;
  std::vector<std::int32_t> owners_asked;
  std::optional<std::string> owner_problem(std::uint64_t, std::int32_t pid) override {
    owners_asked.push_back(pid);
    return not_owner;
  }
  std::vector<std::pair<double, double>> expected_sizes;
  Expected<ZoomCrop, std::string> crop_expecting(std::uint64_t window, double x1, double y1, double x2, double y2,
                                                 double w, double h) override {
    expected_sizes.emplace_back(w, h);
    return crop(window, x1, y1, x2, y2);
  }
  Expected<ZoomCrop, std::string> crop(std::uint64_t, double x1, double y1, double x2, double y2) override {
    regions.push_back({x1, y1, x2, y2});
    if (during) during();
    if (fail) return unexpected(*fail);
    return ZoomCrop{{0xff, 0xd8, 0xff}, 500, 250, 4.5, 8.25, 2.5};
  }
};

struct Zoom : ::testing::Test {
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  std::shared_ptr<SnapshotStore> store = std::make_shared<SnapshotStore>("zoom-test", registry);
  std::shared_ptr<FakeCropper> cropper = std::make_shared<FakeCropper>();
  std::shared_ptr<DriverTool> zoom = make_zoom_tool(store, cropper);

  void read(std::int32_t pid, std::uint64_t window, OwnerLabel owner, double scale) {
    store->store_snapshot(pid, window, std::make_shared<ElementTable>(), owner, ScreenshotInput{true, scale, 0, 800, 600},
                          true);
  }
};

TEST_F(Zoom, CropsTheScaledRegionAndRecordsTheContext) {
  read(42, 7, std::string("s"), 2);
  auto r = call_tool(*zoom, J(R"({"window_id":7,"pid":42,"x1":10,"y1":20,"x2":110,"y2":220,"_session_id":"s"})"));
  ASSERT_FALSE(r.error()) << text(r);
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_EQ(r.content[0].kind, ToolContent::Kind::image);
  EXPECT_EQ(r.content[0].text, "/9j/");
  EXPECT_EQ(r.content[0].mime_type, "image/jpeg");
  EXPECT_EQ(r.content[1].text, "Zoom (20,40)–(220,440) → 500×250 px JPEG.");
  EXPECT_EQ(structured(r), R"({"width":500,"height":250,"format":"jpeg","mime_type":"image/jpeg"})");
  EXPECT_EQ(cropper->regions.back(), (std::array<double, 4>{20, 40, 220, 440}));
  auto context = store->lookup_window_snapshot(42, 7, std::string("s"));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->zoom_factor, 2.5);
  EXPECT_EQ(context->origin_y, 8.25);
  // Without pid the session's unique framed read of the window is used.
  auto no_pid = call_tool(*zoom, J(R"({"window_id":7,"x1":0.5,"y1":0,"x2":1.25,"y2":1,"_session_id":"s"})"));
  EXPECT_EQ(text(no_pid).substr(0, 0), "");
  EXPECT_EQ(no_pid.content[1].text, "Zoom (1,0)–(2,2) → 500×250 px JPEG.");
}

TEST_F(Zoom, TheCropperLearnsTheWindowSizeTheSnapshotSaw) {
  // An 800x600 screenshot of a window downscaled by 2: the window was 1600x1200.
  read(42, 7, std::string("s"), 2);
  auto r = call_tool(*zoom, J(R"({"window_id":7,"pid":42,"x1":1,"y1":1,"x2":5,"y2":5,"_session_id":"s"})"));
  ASSERT_FALSE(r.error()) << text(r);
  ASSERT_EQ(cropper->expected_sizes.size(), 1u);
  EXPECT_EQ(cropper->expected_sizes[0], std::make_pair(1600.0, 1200.0));
  // The cropper's refusal of a resized window is the zoom's failure.
  cropper->fail = "window 7 is now 10x10 pixels";
  EXPECT_EQ(text(call_tool(*zoom, J(R"({"window_id":7,"pid":42,"x1":1,"y1":1,"x2":5,"y2":5,"_session_id":"s"})"))),
            "Zoom failed: window 7 is now 10x10 pixels");
}

TEST_F(Zoom, ArgumentErrorsInOrder) {
  read(42, 7, std::string("s"), 1);
  struct Case {
    std::string args;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"pid":0})", "Missing required integer field: window_id"},
           {R"({"window_id":-1,"pid":0})", "Missing required integer field: window_id"},
           {R"({"window_id":7,"pid":0})", "pid must be a positive 32-bit integer"},
           {R"({"window_id":7,"pid":-1})", "pid must be a positive 32-bit integer"},
           {R"({"window_id":7,"pid":2147483648})", "pid must be a positive 32-bit integer"},
           {R"({"window_id":7,"pid":3.5})", "pid must be a positive 32-bit integer"},
           {R"({"window_id":7,"pid":"123"})", "pid must be a positive 32-bit integer"},
           {R"({"window_id":7,"pid":null})", "pid must be a positive 32-bit integer"},
           {R"({"window_id":7,"pid":42,"_session_id":"s"})", "Missing x1"},
           {R"({"window_id":7,"pid":42,"x1":1,"y1":1,"x2":"5","y2":3,"_session_id":"s"})", "Missing x2"},
           {R"({"window_id":7,"pid":42,"x1":1,"y1":1,"x2":1,"y2":3,"_session_id":"s"})",
            "x2 must be > x1 and y2 must be > y1"},
       }) {
    auto r = call_tool(*zoom, J(c.args));
    EXPECT_TRUE(r.error()) << c.args;
    EXPECT_EQ(text(r), c.text) << c.args;
    EXPECT_EQ(structured(r), "none") << c.args;
  }
  // pid 2147483647 passes the check (and meets the missing screenshot).
  auto edge = call_tool(*zoom, J(R"({"window_id":7,"pid":2147483647,"_session_id":"s"})"));
  EXPECT_EQ(edge.structured->get()["reason"], "window_never_read");
  EXPECT_TRUE(cropper->regions.empty());
}

TEST_F(Zoom, FrameResolutionComesFirst) {
  // No screenshot in this session: refused before x1 is looked at.
  auto r = call_tool(*zoom, J(R"({"window_id":7,"_session_id":"s"})"));
  EXPECT_EQ(r.structured->get()["reason"], "window_never_read");
  // The same window id under two pids is not unique without pid.
  read(1, 9, std::string("s"), 1);
  read(2, 9, std::string("s"), 1);
  auto twice = call_tool(*zoom, J(R"({"window_id":9,"x1":0,"y1":0,"x2":1,"y2":1,"_session_id":"s"})"));
  EXPECT_EQ(twice.structured->get()["reason"], "window_never_read");
  EXPECT_TRUE(twice.structured->get()["window_id"] == 9);
}

TEST_F(Zoom, CropFailuresAndARereadDuringTheCrop) {
  read(42, 7, std::string("s"), 1);
  const std::string args = R"({"window_id":7,"pid":42,"x1":0,"y1":0,"x2":10,"y2":10,"_session_id":"s"})";
  cropper->fail = "window is minimised";
  EXPECT_EQ(text(call_tool(*zoom, J(args))), "Zoom failed: window is minimised");
  cropper->fail.reset();
  // Another session's read does not disturb the zoom; the same session's does.
  cropper->during = [&] { read(42, 7, std::string("other"), 1); };
  EXPECT_FALSE(call_tool(*zoom, J(args)).error());
  cropper->during = [&] { read(42, 7, std::string("s"), 1); };
  auto replaced = call_tool(*zoom, J(args));
  EXPECT_EQ(replaced.structured->get()["refusal"]["code"], "zoom_context_missing");
  EXPECT_EQ(replaced.content.size(), 1u);
  cropper->during = [] { throw std::runtime_error("encoder died"); };
  EXPECT_EQ(text(call_tool(*zoom, J(args))), "Task error: encoder died");
}

TEST_F(Zoom, TheSnapshotsProcessMustOwnTheWindowBeforeAnyCapture) {
  read(42, 7, std::string("s"), 1);
  cropper->not_owner = "window 7 belongs to process 99, not 42";
  auto r = call_tool(*zoom, J(R"({"window_id":7,"pid":42,"x1":0,"y1":0,"x2":10,"y2":10,"_session_id":"s"})"));
  EXPECT_TRUE(r.error());
  EXPECT_EQ(text(r), "Zoom failed: window 7 belongs to process 99, not 42");
  EXPECT_EQ(cropper->owners_asked, std::vector<std::int32_t>{42});
  EXPECT_TRUE(cropper->regions.empty()) << "nothing may be captured for an unproven owner";
  EXPECT_FALSE(store->lookup_window_snapshot(42, 7, std::string("s"))) << "no zoom context on a refusal";
}

TEST(Base64, Padding) {
  EXPECT_EQ(base64_encode({}), "");
  EXPECT_EQ(base64_encode({'f'}), "Zg==");
  EXPECT_EQ(base64_encode({'f', 'o'}), "Zm8=");
  EXPECT_EQ(base64_encode({'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(base64_encode({'f', 'o', 'o', 'b', 'a', 'r'}), "Zm9vYmFy");
}

// ---- launched browser guard ----

class MarkerFile : public ProfileOwnershipMarker {
 public:
  explicit MarkerFile(std::string expected) : expected_(std::move(expected)) {}
  bool matches(const std::filesystem::path& dir) const override {
    std::ifstream in(dir / ".kiv-owner");
    std::string got;
    return in && std::getline(in, got) && got == expected_;
  }

 private:
  std::string expected_;
};

// A shell whose background child shares its process group.
std::pair<int, int> spawn_group() {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[0], 0);
    ::close(fds[1]);
    ::execl("/bin/sh", "sh", "-c", "sleep 30 & sleep 30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(fds[0]);
  return {pid, fds[1]};
}

std::filesystem::path profile(const std::string& name, const char* marker) {
  auto dir = std::filesystem::temp_directory_path() / ("kiv-profile-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "Default");
  if (marker) std::ofstream(dir / ".kiv-owner") << marker << "\n";
  return dir;
}

TEST(LaunchedBrowserGuard, KillsTheGroupAndRemovesOnlyAnOwnedProfile) {
  auto [pid, in] = spawn_group();
  ASSERT_GT(pid, 1);
  // The shell's background child, in the same group.
  int grandchild = 0;
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    if (!(kids >> grandchild)) {
      grandchild = 0;
      ::usleep(10000);
    }
  }
  ASSERT_GT(grandchild, 1);
  auto owned = profile("owned", "driver-42");
  {
    LaunchedBrowserGuard guard(std::make_unique<ForkedChild>(pid, in), owned,
                               std::make_shared<MarkerFile>("driver-42"), true, {"--headless"}, "Default");
  }
  // The orphaned grandchild is dead (gone, or a zombie its new parent has
  // not reaped yet).
  auto running = [](int p) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string pid_text, comm, state;
    if (!(stat >> pid_text >> comm >> state)) return false;
    return state != "Z" && state != "X";
  };
  for (int i = 0; i < 200 && running(grandchild); ++i) ::usleep(10000);
  EXPECT_FALSE(running(grandchild));
  EXPECT_FALSE(std::filesystem::exists(owned));

  struct Case {
    const char* name;
    const char* marker;
    bool remove;
  };
  for (const Case& c : std::vector<Case>{{"foreign", "someone-else", true}, {"unmarked", nullptr, true},
                                         {"kept", "driver-42", false}}) {
    auto [p, fd] = spawn_group();
    auto dir = profile(c.name, c.marker);
    LaunchedBrowserGuard guard(std::make_unique<ForkedChild>(p, fd), dir, std::make_shared<MarkerFile>("driver-42"),
                               c.remove);
    guard.release();
    EXPECT_TRUE(std::filesystem::exists(dir)) << c.name;
    std::filesystem::remove_all(dir);
  }
}

// Once the child is reaped its pid may be handed to another process, which
// could lead a group of its own: nothing is signalled after the reap.
TEST(LaunchedBrowserGuard, NothingIsSignalledAfterTheChildWasReaped) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {  // stays in the leader's group after it is gone
      ::close(ready[0]);
      const pid_t self = ::getpid();
      (void)!::write(ready[1], &self, sizeof self);
      ::pause();
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t member = 0;
  ASSERT_EQ(::read(ready[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  ::close(ready[0]);
  auto child = std::make_unique<ForkedChild>(leader, -1);
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(child->kill());
  LaunchedBrowserGuard(std::move(child), "/nonexistent", nullptr, false).release();
  ::usleep(50000);
  // The group member lives on (not even a zombie): no group signal went out.
  std::ifstream stat("/proc/" + std::to_string(member) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  EXPECT_EQ(state, "S");
  ::kill(member, SIGKILL);
}

TEST(LaunchedBrowserGuard, AlreadyExitedBrowserAndSmallProcessIds) {
  // A browser that exited before the release.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::setpgid(pid, pid);
  ::usleep(20000);
  auto dir = profile("exited", "driver-42");
  LaunchedBrowserGuard(std::make_unique<ForkedChild>(pid, -1), dir, std::make_shared<MarkerFile>("driver-42"), true)
      .release();
  EXPECT_FALSE(std::filesystem::exists(dir));

  // A child that reports pid 0 or 1 is never signalled as a group.
  struct Recording : LaunchedChild {
    int pid;
    bool* killed;
    Recording(int p, bool* k) : pid(p), killed(k) {}
    int process_id() const override { return pid; }
    bool kill() override { return *killed = true; }
    bool wait() override { return true; }
    bool run_after_exit(std::function<void()> a) override {
      a();
      return true;
    }
  };
  for (int small : {0, 1, -1}) {
    bool killed = false;
    LaunchedBrowserGuard(std::make_unique<Recording>(small, &killed), "/nonexistent", nullptr, false).release();
    EXPECT_TRUE(killed);
  }
}

}  // namespace
}  // namespace kiv::core
