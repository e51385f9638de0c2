// A private session bus and stand-ins of the screensaver (both well-known
// names) and logind, served from the test process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

extern char** environ;

namespace kiv::platform::test {

// A private dbus-daemon on a socket in `dir`; stopped and reaped on scope exit.
class BusDaemon {
 public:
  explicit BusDaemon(const std::filesystem::path& socket) {
    address_ = "unix:path=" + socket.string();
    std::string addr_arg = "--address=" + address_;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", addr_arg.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, "dbus-daemon", &fa, &attr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // Ready once a client connects.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      try {
        auto probe = sdbus::createSessionBusConnectionWithAddress(address_);
        ready_ = true;
        break;
      } catch (const sdbus::Error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~BusDaemon() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string address_;
};

// Stand-in screensaver (both well-known names) on one bus and logind on the
// other, served from this process.
class StandIns {
 public:
  StandIns(const std::string& session_address, const std::string& system_address) {
    saver_conn_ = sdbus::createSessionBusConnectionWithAddress(session_address);
    serve_saver("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", freedesktop_);
    serve_saver("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", gnome_);
    saver_conn_->enterEventLoopAsync();

    login_conn_ = sdbus::createSessionBusConnectionWithAddress(system_address);
    login_conn_->requestName("org.freedesktop.login1");
    login_ = sdbus::createObject(*login_conn_, "/org/freedesktop/login1");
    login_->registerMethod("GetSessionByPID")
        .onInterface("org.freedesktop.login1.Manager")
        .implementedAs([this](std::uint32_t pid) {
          // The screensaver's owner is asked for first, this process second.
          int n = calls_++;
          return sdbus::ObjectPath(n % 2 == 0 ? owner_session : "/org/freedesktop/login1/session/_31");
        });
    login_->finishRegistration();
    login_conn_->enterEventLoopAsync();
  }
  ~StandIns() {
    saver_conn_->leaveEventLoop();
    login_conn_->leaveEventLoop();
  }

  std::atomic<bool> freedesktop_active{false};
  std::atomic<bool> gnome_active{false};
  std::atomic<int> get_active_calls{0};
  std::string owner_session = "/org/freedesktop/login1/session/_31";

 private:
  struct Saver {
    std::unique_ptr<sdbus::IObject> object;
  };
  void serve_saver(const std::string& name, const std::string& path, Saver& saver) {
    saver_conn_->requestName(name);
    saver.object = sdbus::createObject(*saver_conn_, path);
    auto* flag = name == "org.gnome.ScreenSaver" ? &gnome_active : &freedesktop_active;
    saver.object->registerMethod("GetActive").onInterface(name).implementedAs([this, flag] {
      ++get_active_calls;
      return flag->load();
    });
    saver.object->finishRegistration();
  }

  std::unique_ptr<sdbus::IConnection> saver_conn_, login_conn_;
  Saver freedesktop_, gnome_;
  std::unique_ptr<sdbus::IObject> login_;
  std::atomic<int> calls_{0};
};

}  // namespace kiv::platform::test
