// The data-control clipboard on headless sway, read back through this
// driver and through wl-clipboard, a client nobody here wrote.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "clipboard/wayland_clipboard.hpp"
#include "clipboard/x11_clipboard.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/testing/desktop.hpp"
#include "kiv/testing/scoped_env.hpp"

namespace kiv::platform::test {
namespace {

using kiv::testing::Component;
using kiv::testing::ScopedEnv;
using kiv::testing::shared_desktop;
using namespace std::chrono_literals;

// A child with stdin from /dev/null and stdout into a pipe; killed and
// reaped with the object.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Everything the child writes until it closes its output (at most 5 s).
  std::string output() {
    std::string text;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class WaylandClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shared_desktop().require(Component::sway));
    dir_ = std::filesystem::temp_directory_path() / ("kiv-wl-clip-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(WaylandClipboard, WritesAreOfferedAndReadBack) {
  ScopedEnv display("WAYLAND_DISPLAY", shared_desktop().wayland_display().c_str());
  ASSERT_EQ(clipboard::wayland_clipboard_unavailable(), std::nullopt);
  auto cb = clipboard::make_wayland_clipboard_service();

  const auto spaced = dir_ / "a file with spaces.txt";
  std::ofstream(spaced) << "x";
  const auto png_path = dir_ / "dot.png";
  {
    auto png = core::image::encode_rgba_to_png(core::image::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 255)});
    ASSERT_TRUE(png);
    std::ofstream(png_path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                    static_cast<std::streamsize>(png->size()));
  }
  const std::string canonical_spaced = std::filesystem::canonical(spaced).string();

  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> write;
    std::vector<std::string> types;
    std::optional<std::string> text;  // none: no text offered
    const char* paste_type;
    std::string pasted;
  };
  const std::vector<Case> cases = {
      {"text", [&] { return cb->write_text("h\xC3\xA9llo\nw\xC3\xB6rld"); },
       {"STRING", "TEXT", "UTF8_STRING", "text/plain", "text/plain;charset=utf-8"}, "h\xC3\xA9llo\nw\xC3\xB6rld",
       "text/plain;charset=utf-8", "h\xC3\xA9llo\nw\xC3\xB6rld"},
      {"file", [&] { return cb->write_file_url(spaced.string()); }, {"text/uri-list"}, std::nullopt, "text/uri-list",
       clipboard::file_uri(canonical_spaced) + "\r\n"},
      {"image", [&] { return cb->write_image(png_path.string()); }, {"image/png"}, std::nullopt, "image/png",
       [&] {
         std::ifstream in(png_path, std::ios::binary);
         return std::string(std::istreambuf_iterator<char>(in), {});
       }()},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.write(), std::nullopt) << c.what;
    auto types = cb->list_types();
    ASSERT_TRUE(types) << c.what << ": " << types.error();
    std::sort(types->begin(), types->end());
    EXPECT_EQ(*types, c.types) << c.what;
    auto text = cb->read_text();
    if (c.text) {
      ASSERT_TRUE(text) << c.what << ": " << text.error();
      EXPECT_EQ(*text, c.text) << c.what;
    } else {
      EXPECT_FALSE(text) << c.what;
    }
    // Another client pastes what this process offers.
    Child paste({"wl-paste", "--no-newline", "--type", c.paste_type});
    EXPECT_EQ(paste.output(), c.pasted) << c.what;
  }
  EXPECT_NE(clipboard::file_uri(canonical_spaced).find("a%20file%20with%20spaces.txt"), std::string::npos);

  // Refusals before the clipboard is touched.
  EXPECT_EQ(cb->write_file_url("docs/a.txt"), "clipboard file paths must be absolute");
  EXPECT_EQ(cb->write_file_url(dir_.string()), "clipboard path must identify an existing file");
  auto still = cb->list_types();
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, std::vector<std::string>{"image/png"});

  // Another client's copy replaces ours and reads back here.
  Child copy({"wl-copy", "--foreground", "--type", "text/plain;charset=utf-8", "from another client"});
  std::optional<std::string> seen;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    auto text = cb->read_text();
    if (text && *text) {
      seen = **text;
      if (*seen == "from another client") break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, "from another client");
}

TEST(WaylandClipboardChoice, AnUnusableDisplayIsReported) {
  ScopedEnv display("WAYLAND_DISPLAY", "/nonexistent/wayland-socket");
  auto why = clipboard::wayland_clipboard_unavailable();
  ASSERT_TRUE(why);
  EXPECT_FALSE(why->empty());
}

}  // namespace
}  // namespace kiv::platform::test
