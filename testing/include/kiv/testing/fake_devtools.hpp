// A scripted DevTools peer on 127.0.0.1 for what a real browser cannot be
// made to do: odd or cut-off replies, deep nesting, huge replies, silence,
// closing with commands pending. It also serves fixed HTTP pages, so real
// Chromium can load test pages from it (from 127.0.0.1 and from localhost,
// which the browser treats as two sites).
//
//   kiv::testing::FakeDevtools server([](auto& peer, const std::string& text) {
//     peer.send(R"({"id":1,"result":{}})");
//   });
//   ... connect to server.url() ...
//
// The handler runs on the server's own thread, once per text message; `send`
// and `close` may be called from any thread. `silent` mode accepts TCP
// connections and never answers the opening handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kiv::testing {

class FakeDevtoolsPeer {
 public:
  virtual ~FakeDevtoolsPeer() = default;
  virtual void send(std::string text) = 0;
  // Sends a close frame and ends the connection.
  virtual void close() = 0;
};

class FakeDevtools {
 public:
  using Handler = std::function<void(FakeDevtoolsPeer& peer, const std::string& text)>;
  enum class Mode { websocket, silent };

  explicit FakeDevtools(Handler handler, Mode mode = Mode::websocket);
  ~FakeDevtools();
  FakeDevtools(const FakeDevtools&) = delete;
  FakeDevtools& operator=(const FakeDevtools&) = delete;

  std::uint16_t port() const;
  // ws://127.0.0.1:<port>/devtools/browser/fake
  std::string url() const;
  // Every text message received, in order.
  std::vector<std::string> received() const;
  // The header lines of each opening handshake ("Name: value").
  std::vector<std::vector<std::string>> handshakes() const;
  // Answers GET <path> with this body.
  void serve(const std::string& path, const std::string& content_type, const std::string& body);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kiv::testing
