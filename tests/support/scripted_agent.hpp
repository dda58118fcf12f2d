#pragma once

// A stand-in for the running agent's control socket: a listener at the data root's
// `tessaryn.sock` that answers each request kind as its table says. A kind's steps are used one
// request at a time and the last one stays; a kind without steps gets the default (a Status reply
// with the initial snapshot for Status, Ok for any other). Every request read is kept, in order.
//
// Each step either answers with a reply or misbehaves: stays silent (the connection stays open
// until the agent stops), resets the connection (closed with the request unread, so the caller
// reads ECONNRESET), ends early (half a reply line, then the end of the stream), or leaves (the
// connection closed unanswered, the socket file removed: the agent quit). Beside a listening
// agent, `stale_socket` leaves a socket file nobody listens on (connections refused) and `stop`
// takes the socket away (no socket file at all).
//
// Connections are served one at a time on a thread of its own, so a test may block on its own
// runtime while the agent answers.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/status/ipc/messages.hpp"

namespace vurn_test {

class ScriptedAgent {
 public:
  using Request = vurn_core::status::ipc::Request;
  using Reply = vurn_core::status::ipc::Reply;

  enum class Act { Answer, Silent, Reset, EndEarly, Leave };
  struct Step {
    Act act = Act::Answer;
    Reply reply = Reply::ok();
  };
  static Step answer(Reply reply) { return Step{Act::Answer, std::move(reply)}; }
  static Step err(std::string text) { return Step{Act::Answer, Reply::err(std::move(text))}; }
  static Step silent() { return Step{Act::Silent, Reply::ok()}; }
  static Step reset() { return Step{Act::Reset, Reply::ok()}; }
  static Step end_early() { return Step{Act::EndEarly, Reply::ok()}; }
  static Step leave() { return Step{Act::Leave, Reply::ok()}; }

  // Listens at the control socket of `root` (its `state` folder made when missing).
  explicit ScriptedAgent(std::filesystem::path root);
  ~ScriptedAgent();
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  // Queues a step for requests of the kind of `prototype` (only its variant counts).
  void on(const Request& prototype, Step step);
  // The same for every request after a Shutdown: the agent's answers once it was asked to go.
  void after_shutdown(const Request& prototype, Step step);

  // The requests read so far, in order.
  std::vector<Request> received() const;
  // When each of them was read, for ordering them against other stand-ins' records.
  std::vector<std::chrono::steady_clock::time_point> received_at() const;
  // How many requests of the kind of `prototype` were read.
  std::size_t count(const Request& prototype) const;

  // Closes the listener and every held connection and removes the socket file.
  void stop();

  // A socket file at the control socket of `root` that nobody listens on.
  static void stale_socket(const std::filesystem::path& root);

 private:
  struct Table {
    std::map<std::size_t, std::vector<Step>> steps;
  };
  void serve();
  // Reads one request line without taking it from the socket; the line's length with its "\n",
  // or nothing when the peer ended first.
  std::optional<std::size_t> peek_line(int fd, std::string& line);
  Step next_step(const Request& request);
  void handle(int fd);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  Table before_;
  Table after_;
  bool shut_down_ = false;
  bool stopped_ = false;
  std::vector<Request> received_;
  std::vector<std::chrono::steady_clock::time_point> received_at_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace vurn_test
