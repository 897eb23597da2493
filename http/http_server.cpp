#include "http/http_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clients/client_profile.h"
#include "core/log.h"
#include "core/server.h"
#include "core/text.h"
#include "http/request_parser.h"
#include "platform/event_io.h"
#include "platform/net.h"
#include "platform/readiness.h"
#include "platform/send_file.h"
#include "platform/unique_fd.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes taken from a socket per receive, and per connection before the
// loop turns to the others.
constexpr std::size_t kReceiveSize = 16384;
constexpr std::size_t kReceivePerTurn = 256 * 1024;
// Bytes sent per connection before the loop turns to the others; one
// sendfile call moves at most a piece.
constexpr std::size_t kSendPerTurn = 1024 * 1024;
constexpr std::size_t kSendfilePiece = 512 * 1024;
// A file that cannot go by sendfile is read in pieces of this size.
constexpr std::size_t kReadPiece = 64 * 1024;
// Room for chunk framing around the largest accepted chunked body.
constexpr std::size_t kChunkFramingAllowance = 64 * 1024;
// After the answer a closing connection reads what the client still sends
// (a refused oversized request) for up to this long and this much, so the
// close does not reset the connection before the client has read it.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr std::size_t kDrainBytes = 1 << 20;
// How often the loop looks for connections past their limits.
constexpr auto kSweepInterval = std::chrono::milliseconds(50);
// The keys of the loop's wake event and of a lent listener among the
// sockets' keys.
constexpr std::uint64_t kWakeKey = 0;
constexpr std::uint64_t kListenKey = 1;
// Connections taken from a lent listener one after the other before the
// loop turns to the others.
constexpr int kAcceptBatch = 64;

constexpr std::string_view kPostWithoutActionBody = "<html><body>Bad request</body></html>";

}  // namespace

// One connection in the loop's hands.
struct HttpServer::Session {
  enum class Phase {
    Reading,  // the request is arriving
    Working,  // a worker runs its handler; the loop leaves it alone
    Writing,  // the answer is going out
    Draining  // answered; reading what the client still sends before the close
  };

  std::uint64_t key = 0;
  platform::UniqueSocket owned;  // empty when the caller of Serve keeps the socket
  platform::SocketDescriptor socket;
  core::Connection own;  // the record of an adopted connection
  core::Connection* core = &own;
  std::promise<void>* served = nullptr;  // Serve waits on it
  Phase phase = Phase::Reading;
  // The events the loop's epoll set watches on the socket; 0 while it is
  // not in the set. A connection joins the set only when it has to wait
  // for its client: one whose request came whole and whose answer went at
  // once never does.
  std::uint32_t watched = 0;
  bool sendingEnded = false;    // ShutdownSending was called
  Clock::time_point lastHeard;  // last bytes received (or the connect)
  Clock::time_point requestDeadline;
  Clock::time_point drainDeadline;
  std::size_t drained = 0;

  std::string input;  // the request until its head is complete
  std::optional<ChunkedDecoder> chunked;
  std::unique_ptr<HttpConnection> exchange;  // from the complete head on

  std::string out;  // the answer's bytes still to send, from outSent on
  std::size_t outSent = 0;
  std::size_t sentByWorker = 0;  // of the exchange's outgoing, before the loop took it
  std::optional<HttpConnection::FileBody> file;
  bool readFile = false;  // the file goes by read and send, not sendfile
  // The exchange's afterResponse, run once the answer has gone out whole
  // (true) or when the connection ends before that (false).
  std::function<void(bool written)> afterResponse;

  std::string& Received() { return exchange ? exchange->request : input; }
};

// The event loop thread, the workers and the connection table.
class HttpServer::Loop {
 public:
  explicit Loop(HttpServer& server) : server_(server), epoll_(platform::Epoll::Create()) {
    if (!epoll_.valid() || !wake_.valid() || !epoll_.Add(wake_.fd(), platform::Epoll::kIn, kWakeKey))
      core::Log(core::Facility::Http, core::LogLevel::Error, "the HTTP event loop cannot start");
    thread_ = std::thread([this] { Run(); });
    const int workers = std::max(1, server_.options_.limits.workers);
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  }

  // Ends every connection: the loop stops, the workers finish the handler
  // they run (they see the connection finished), every socket closes.
  ~Loop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.Signal();
    workAvailable_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (std::thread& w : workers_)
      if (w.joinable()) w.join();
    // Every thread has ended: what is left is this thread's alone.
    for (auto& s : incoming_) Close(*s);
    incoming_.clear();
    for (auto& [key, s] : sessions_) Close(*s);
    sessions_.clear();
    open_ = 0;
  }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Add(std::unique_ptr<Session> session) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        ++open_;
        wake = NothingHandedOver();
        incoming_.push_back(std::move(session));
        session.reset();
      }
    }
    if (session) {
      Close(*session);
      return;
    }
    if (wake) wake_.Signal();
  }

  std::size_t open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // Has the loop accept from `listener` from now on; false when its epoll
  // set does not take it.
  bool Lend(core::Listener& listener, const core::NetworkInterfaceTable* interfaces) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || lent_ != nullptr) return false;
      lent_ = &listener;
      lentInterfaces_ = interfaces;
    }
    if (epoll_.Add(listener.socket().get(), platform::Epoll::kIn, kListenKey)) return true;
    std::lock_guard lock(mutex_);
    lent_ = nullptr;
    return false;
  }

  // The session of a connection accepted from `peer`, whose start is
  // reported.
  static std::unique_ptr<Session> Adopted(platform::UniqueSocket socket, const platform::Ipv4Endpoint& peer,
                                          const core::NetworkInterfaceTable* interfaces) {
    auto session = std::make_unique<Session>();
    session->socket = socket;
    session->owned = std::move(socket);
    session->own.SetPeer(peer);
    session->own.interfaces = interfaces;
    if (const core::Hooks& hooks = core::ServerHooks(); hooks.connectionEvent)
      hooks.connectionEvent(session->own.peerText, 0, 0);
    return session;
  }

 private:
  void Run() {
    std::array<platform::Epoll::Event, 256> events;
    auto nextSweep = Clock::now() + kSweepInterval;
    for (;;) {
      const Clock::time_point until = listenPaused_ ? std::min(nextSweep, listenResume_) : nextSweep;
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      int n = epoll_.Wait(events, std::max(wait, std::chrono::milliseconds(0)));
      if (n < 0) {
        core::Log(core::Facility::Http, core::LogLevel::Error, "HTTP event wait failed: %s", std::strerror(errno));
        std::this_thread::sleep_for(kSweepInterval);
      }
      bool woken = false;
      for (int i = 0; i < n; ++i) {
        const platform::Epoll::Event& e = events[static_cast<std::size_t>(i)];
        if (e.key == kWakeKey) {
          woken = true;
          continue;
        }
        if (e.key == kListenKey) {
          AcceptWaiting();
          continue;
        }
        auto it = sessions_.find(e.key);
        if (it == sessions_.end()) continue;
        Session& s = *it->second;
        if (s.phase == Session::Phase::Writing) {
          Write(s);
        } else if (s.phase == Session::Phase::Reading) {
          Read(s);
        } else if (s.phase == Session::Phase::Draining) {
          Drain(s);
        }
      }
      // A wake that came after the wait is seen by the next one; whatever
      // was handed over before it is taken now.
      if (woken) wake_.Clear();
      if (TakeHandedOver()) break;
      if (listenPaused_ && Clock::now() >= listenResume_) ResumeListening();
      if (Clock::now() >= nextSweep) {
        Sweep();
        nextSweep = Clock::now() + kSweepInterval;
      }
      Reap();
    }
    // The stop: handlers still running see their connection finished, and
    // blocked peers see the end.
    for (auto& [key, s] : sessions_) {
      s->core->finished = true;
      s->socket.Shutdown();
    }
  }

  // Whether nothing waits for the loop to take it (under mutex_). Only the
  // first hand-over after the loop took the last ones wakes it: it clears
  // its wake event before it takes them, so a later one finds it signalled
  // or is taken with them.
  bool NothingHandedOver() const { return incoming_.empty() && done_.empty(); }

  // Takes new connections and the answers the workers finished; true when
  // the loop is to stop.
  bool TakeHandedOver() {
    std::vector<std::unique_ptr<Session>> incoming;
    std::vector<Session*> done;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return true;
      incoming.swap(incoming_);
      done.swap(done_);
    }
    for (Session* s : done) StartWriting(*s);
    for (auto& s : incoming) Accept(std::move(s), false);
    return false;
  }

  // Takes the connections waiting on the lent listener, at most a batch
  // of them: each is read at once, and a request that came with the
  // connect is answered before the next is taken. Out of descriptors, the
  // listener leaves the epoll set for the pause the core asks for.
  void AcceptWaiting() {
    if (listener_ == nullptr) {
      std::lock_guard lock(mutex_);
      listener_ = lent_;
      listenInterfaces_ = lentInterfaces_;
    }
    for (int taken = 0; listener_ != nullptr && taken < kAcceptBatch; ++taken) {
      std::chrono::milliseconds pause{0};
      std::optional<platform::TcpListener::Accepted> accepted = listener_->Accept(pause);
      if (!accepted) {
        if (pause.count() > 0) {
          epoll_.Remove(listener_->socket().get());
          listenPaused_ = true;
          listenResume_ = Clock::now() + pause;
        }
        return;
      }
      {
        std::lock_guard lock(mutex_);
        ++open_;
      }
      Accept(Adopted(std::move(accepted->socket), accepted->peer, listenInterfaces_), true);
    }
  }

  // After a pause: the listener is watched again, and what waits is taken.
  void ResumeListening() {
    listenPaused_ = false;
    if (!epoll_.Add(listener_->socket().get(), platform::Epoll::kIn, kListenKey)) {
      core::Log(core::Facility::Http, core::LogLevel::Error, "the HTTP event loop cannot watch the listener again");
      return;
    }
    AcceptWaiting();
  }

  // Serves a new connection; `nonBlocking` when its socket is known to be.
  void Accept(std::unique_ptr<Session> session, bool nonBlocking) {
    const std::size_t cap = std::max<std::size_t>(1, server_.options_.limits.maxConnections);
    if (sessions_.size() >= cap && !EvictIdle()) {
      core::Log(core::Facility::Http, core::LogLevel::Info, "too many connections; %s closed", session->core->peerText);
      Forget();
      Close(*session);
      return;
    }
    Session& s = *session;
    s.key = nextKey_++;
    s.core->fd = s.socket.get();
    s.lastHeard = Clock::now();
    s.requestDeadline = s.lastHeard + server_.options_.limits.requestTime;
    if (!nonBlocking && !s.socket.SetMode(platform::SocketMode::NonBlocking)) {
      Forget();
      Close(s);
      return;
    }
    sessions_.emplace(s.key, std::move(session));
    Read(s);  // the request usually came with the connect
  }

  // Has the epoll set watch the socket for `events`; false on failure.
  bool Watch(Session& s, std::uint32_t events) {
    if (s.watched == events) return true;
    const bool done =
        s.watched == 0 ? epoll_.Add(s.socket.get(), events, s.key) : epoll_.Modify(s.socket.get(), events, s.key);
    s.watched = done ? events : s.watched;
    return done;
  }

  // Takes the socket out of the epoll set.
  void Unwatch(Session& s) {
    if (s.watched == 0) return;
    epoll_.Remove(s.socket.get());
    s.watched = 0;
  }

  // Closes the connection that has been silent longest without a complete
  // request; false when every open connection has one.
  bool EvictIdle() {
    Session* oldest = nullptr;
    for (auto& [key, s] : sessions_) {
      if (s->phase != Session::Phase::Reading || s->exchange) continue;
      if (oldest == nullptr || s->lastHeard < oldest->lastHeard) oldest = s.get();
    }
    if (oldest == nullptr) return false;
    core::Log(core::Facility::Http, core::LogLevel::Info, "too many connections; idle %s closed",
              oldest->core->peerText);
    Finish(*oldest);
    Reap();
    return true;
  }

  // Takes what has arrived. A receive that leaves room in the buffer took
  // all there was: the next one would only say so, and if more comes, the
  // epoll set reports it.
  void Read(Session& s) {
    char buffer[kReceiveSize];
    std::size_t taken = 0;
    bool ended = false;
    while (taken < kReceivePerTurn) {
      platform::IoResult r = s.socket.Receive(buffer);
      if (r.status == platform::IoStatus::Done) {
        s.Received().append(buffer, r.bytes);
        taken += r.bytes;
        if (r.bytes < sizeof buffer) break;
        continue;
      }
      ended = r.status != platform::IoStatus::WouldBlock;
      break;
    }
    if (taken > 0) {
      s.lastHeard = Clock::now();
      Progress(s);
    }
    if (s.phase != Session::Phase::Reading) return;
    if (ended) {
      Finish(s);  // gone before its request was complete
    } else if (!s.core->finished && !Watch(s, platform::Epoll::kIn)) {
      Finish(s);
    }
  }

  // Acts on what has arrived of the request.
  void Progress(Session& s) {
    const ServerLimits& limits = server_.options_.limits;
    if (!s.exchange) {
      const ParsedRequest parsed = ParseRequest(s.input, s.core->interfaces);
      if (parsed.result == ParseResult::Partial) {
        if (s.input.size() > limits.maxHead) Refuse(s, HttpError::BadRequest);
        return;
      }
      if (parsed.result == ParseResult::Error || parsed.head.length > limits.maxHead) {
        Refuse(s, HttpError::BadRequest);
        return;
      }
      if (!TakeHead(s, parsed)) return;
    }
    HttpConnection& c = *s.exchange;
    if (s.chunked) {
      std::string_view body = std::string_view(c.request).substr(c.headLength);
      switch (s.chunked->Feed(body)) {
        case ChunkedDecoder::Status::Partial:
          // Framing can only add so much; past that the body is too large
          // even before it decodes.
          if (body.size() > limits.maxBody + kChunkFramingAllowance) Refuse(s, HttpError::PayloadTooLarge);
          return;
        case ChunkedDecoder::Status::Error: Refuse(s, HttpError::BadRequest); return;
        case ChunkedDecoder::Status::TooLarge: Refuse(s, HttpError::PayloadTooLarge); return;
        case ChunkedDecoder::Status::Complete:
          // The decoded body replaces the framed one, so handlers see the
          // head followed by contentLength plain bytes, as for any other body.
          c.request.resize(c.headLength);
          c.request += s.chunked->decoded();
          c.contentLength = s.chunked->decoded().size();
          s.chunked.reset();
          break;
      }
    } else if (c.methodText == "POST") {
      if (c.contentLength > limits.maxBody) {
        Refuse(s, HttpError::PayloadTooLarge);
        return;
      }
      if (c.request.size() - c.headLength < c.contentLength) return;  // more to come
    }
    StartWork(s);
  }

  // Takes the fields of a complete head; false when the request was refused.
  bool TakeHead(Session& s, const ParsedRequest& parsed) {
    auto exchange = std::make_unique<HttpConnection>(*s.core);
    HttpConnection& c = *exchange;
    c.deferred = true;
    c.state = CycleState::ReadingHead;
    const RequestHead& head = parsed.head;
    c.headLength = head.length;
    c.methodText = head.method;
    c.path = head.path;
    c.version = head.version;
    c.StoreRequestFields(parsed.fields);
    // A Host line naming one of the server's addresses decides the
    // interface; without one, the interface whose subnet holds the client.
    if (parsed.fields.interfaceIndex >= 0) {
      c.interfaceIndex = parsed.fields.interfaceIndex;
    } else if (const core::NetworkInterfaceTable* table = c.core.interfaces) {
      if (const core::InterfaceEntry* e = table->ForPeer(c.clientAddress))
        c.interfaceIndex = static_cast<int>(e - table->entries.data());
    }
    c.clientRow = server_.cache_.Merge(c.clientAddress, parsed.fields.clientRow);
    // A Host that names someone else is a page of another site reaching
    // in through a renamed address (DNS rebinding).
    const bool foreignHost =
        c.HasFlag(kRequestHost) && c.core.interfaces != nullptr &&
        !HostNamesServer(parsed.fields.host, *c.core.interfaces, core::HttpPort(), server_.hostName_);
    if (foreignHost) {
      core::Log(core::Facility::Http, core::LogLevel::Info, "request from %s for host \"%.*s\" refused",
                c.core.peerText, static_cast<int>(std::min<std::size_t>(parsed.fields.host.size(), 64)),
                parsed.fields.host.data());
    }
    // The views of `parsed` point into the input: it moves only now.
    c.request = std::move(s.input);
    s.input = std::string();
    s.exchange = std::move(exchange);
    if (foreignHost) {
      Refuse(s, HttpError::BadRequest);
      return false;
    }
    if (s.exchange->HasFlag(kRequestChunked)) s.chunked.emplace(server_.options_.limits.maxBody);
    return true;
  }

  // Answers with an error page from the loop itself.
  void Refuse(Session& s, HttpError error) {
    if (!s.exchange) {
      s.exchange = std::make_unique<HttpConnection>(*s.core);
      s.exchange->deferred = true;
      s.exchange->request = std::move(s.input);
    }
    SendError(*s.exchange, error);
    StartWriting(s);
  }

  void StartWork(Session& s) {
    if (RunsImmediately(*s.exchange)) {
      server_.RunHandler(*s.exchange);
      SendAtOnce(s);
      StartWriting(s);
      return;
    }
    s.phase = Session::Phase::Working;
    Unwatch(s);
    {
      std::lock_guard lock(mutex_);
      work_.push_back(&s);
    }
    workAvailable_.notify_one();
  }

  void WorkerLoop() {
    for (;;) {
      Session* s = nullptr;
      {
        std::unique_lock lock(mutex_);
        workAvailable_.wait(lock, [&] { return stopping_ || !work_.empty(); });
        if (stopping_) return;
        s = work_.front();
        work_.pop_front();
      }
      server_.RunHandler(*s->exchange);
      SendAtOnce(*s);
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        wake = NothingHandedOver();
        done_.push_back(s);
      }
      if (wake) wake_.Signal();
    }
  }

  // Whether the request's handler is an Immediate one (route_table.h).
  bool RunsImmediately(const HttpConnection& c) const {
    if (c.methodText != "GET" && c.methodText != "HEAD") return false;
    const RouteTable::Route* route = server_.routes_.Find(RouteMethod::Get, c.path);
    return route != nullptr && route->handler && route->kind == HandlerKind::Immediate;
  }

  // The thread that made the answer sends what the socket takes of it at
  // once: a worker's client need not wait for the loop to wake before it
  // has its answer. An answer that went whole, with nothing to run after
  // it, ends the sending here too. The loop goes on from there. The socket
  // is non-blocking and, while a worker has the session, in no one else's
  // hands.
  static void SendAtOnce(Session& s) {
    const HttpConnection& c = *s.exchange;
    const bool closesAtOnce = !c.fileBody && !c.afterResponse;
    // The last bytes must not leave before the end of sending: a client
    // that has its whole answer first may close first, and then its side
    // holds the connection in TIME_WAIT, which runs a busy client out of
    // ports.
    if (closesAtOnce) s.socket.SetCork(true);
    while (s.sentByWorker < c.outgoing.size()) {
      const platform::IoResult r =
          s.socket.Send(std::string_view(c.outgoing).substr(s.sentByWorker), c.fileBody || closesAtOnce);
      if (r.status != platform::IoStatus::Done) return;  // full, or failed: the loop's write sees it
      s.sentByWorker += r.bytes;
    }
    if (closesAtOnce) {
      s.socket.ShutdownSending();
      s.sendingEnded = true;
    }
  }

  // Takes the answer the exchange collected and starts sending it.
  void StartWriting(Session& s) {
    s.out = std::move(s.exchange->outgoing);
    s.outSent = std::exchange(s.sentByWorker, 0);
    s.file = std::move(s.exchange->fileBody);
    s.afterResponse = std::exchange(s.exchange->afterResponse, nullptr);
    s.exchange.reset();  // the request's memory goes now
    s.chunked.reset();
    s.input = std::string();
    s.phase = Session::Phase::Writing;
    Write(s);
  }

  // The head (or whole answer) goes with "more follows" when the file body
  // or the end of sending comes right after it: the kernel then sends the
  // head with the first bytes of the file, and the last bytes of an answer
  // with the end. A client that has its whole answer before the end comes
  // may close first, and then its side keeps the connection in TIME_WAIT;
  // a client making thousands of connections runs out of ports that way.
  //
  // Each turn sends until the socket takes no more: a sendfile that
  // filled the buffer is tried again at once, since acknowledgements
  // handled meanwhile on the other core often make room (waiting for the
  // set to report room instead waits until half the buffer is free, and
  // a single stream through a 32 KiB buffer then loses about a twentieth).
  void Write(Session& s) {
    const bool moreFollows = s.file.has_value() || !s.afterResponse;
    std::size_t sent = 0;
    bool full = false;
    while (sent < kSendPerTurn && !full) {
      if (s.outSent < s.out.size()) {
        const std::string_view rest = std::string_view(s.out).substr(s.outSent);
        const platform::IoResult r = s.socket.Send(rest, moreFollows && !s.readFile);
        if (r.status == platform::IoStatus::WouldBlock) break;
        if (r.status != platform::IoStatus::Done) {
          Finish(s);
          return;
        }
        s.outSent += r.bytes;
        sent += r.bytes;
        continue;
      }
      if (!s.file || s.file->offset > s.file->end) break;
      HttpConnection::FileBody& f = *s.file;
      const std::uint64_t left = f.end - f.offset + 1;
      if (!s.readFile) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfilePiece));
        const platform::SendFileResult r = platform::SendFile(s.socket, f.file, f.offset, piece);
        switch (r.status) {
          case platform::SendFileStatus::Done:
            f.offset += r.bytes;
            sent += r.bytes;
            continue;
          case platform::SendFileStatus::WouldBlock: full = true; continue;
          case platform::SendFileStatus::Unsupported:
            s.readFile = true;  // this file (or socket) cannot be sent so
            continue;
          case platform::SendFileStatus::FileEnded:
            core::Log(core::Facility::Http, core::LogLevel::Warn, "file for %s ended before its length",
                      s.core->peerText);
            break;
          case platform::SendFileStatus::PeerGone:
          case platform::SendFileStatus::Failed: break;
        }
        Finish(s);
        return;
      }
      s.out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadPiece)));
      const std::size_t read =
          f.file.ReadAt(f.offset, std::span(reinterpret_cast<std::uint8_t*>(s.out.data()), s.out.size()));
      if (read == 0) {
        core::Log(core::Facility::Http, core::LogLevel::Warn, "file for %s could not be read to its length",
                  s.core->peerText);
        Finish(s);
        return;
      }
      s.out.resize(read);
      s.outSent = 0;
      f.offset += read;
    }
    const bool more = s.outSent < s.out.size() || (s.file && s.file->offset <= s.file->end);
    if (more) {
      // Full, or this connection's share of the turn sent: the set says
      // when there is room (at once in the second case).
      if (!Watch(s, platform::Epoll::kOut)) Finish(s);
      return;
    }
    // Everything went: the end of the answer, then the close.
    s.out = std::string();
    s.file.reset();
    RunAfterResponse(s, true);
    if (!s.sendingEnded) {
      s.socket.ShutdownSending();
      s.sendingEnded = true;
    }
    s.phase = Session::Phase::Draining;
    s.drainDeadline = Clock::now() + kDrainTime;
    Drain(s);
  }

  void Drain(Session& s) {
    char scratch[kReceiveSize];
    for (;;) {
      platform::IoResult r = s.socket.Receive(scratch);
      if (r.status == platform::IoStatus::Done) {
        s.drained += r.bytes;
        if (s.drained >= kDrainBytes) break;
        continue;
      }
      // A client that sent everything has nothing pending: the close goes
      // on at once.
      if (r.status == platform::IoStatus::WouldBlock && s.drained > 0) {
        if (!Watch(s, platform::Epoll::kIn)) break;
        return;
      }
      break;
    }
    Finish(s);
  }

  // Drops connections past their limits.
  void Sweep() {
    const ServerLimits& limits = server_.options_.limits;
    const auto now = Clock::now();
    for (auto& [key, s] : sessions_) {
      if (s->phase == Session::Phase::Reading) {
        if (now - s->lastHeard >= limits.idle || now >= s->requestDeadline) {
          core::Log(core::Facility::Http, core::LogLevel::Info, "client %s too slow, dropped", s->core->peerText);
          Finish(*s);
        }
      } else if (s->phase == Session::Phase::Draining && now >= s->drainDeadline) {
        Finish(*s);
      }
    }
  }

  static void RunAfterResponse(Session& s, bool written) {
    if (auto after = std::exchange(s.afterResponse, nullptr)) after(written);
  }

  // Marks a connection to be closed at the end of this turn.
  void Finish(Session& s) {
    if (s.phase == Session::Phase::Working) return;  // the worker still holds it
    s.core->finished = true;
    finished_.push_back(s.key);
  }

  void Reap() {
    for (std::uint64_t key : finished_) {
      auto it = sessions_.find(key);
      if (it == sessions_.end()) continue;
      Close(*it->second);
      sessions_.erase(it);
      Forget();
    }
    finished_.clear();
  }

  // Counts a connection that was closed no longer open.
  void Forget() {
    std::lock_guard lock(mutex_);
    --open_;
  }

  // Ends a connection for good: an adopted socket closes; a socket the
  // caller of Serve keeps is shut down and handed back.
  void Close(Session& s) {
    s.core->finished = true;
    RunAfterResponse(s, false);
    // Closing the only descriptor of an adopted socket takes it out of the
    // set; a socket the caller keeps leaves the set here.
    if (!s.owned.valid()) Unwatch(s);
    if (s.owned.valid()) {
      if (const core::Hooks& hooks = core::ServerHooks(); hooks.connectionEvent)
        hooks.connectionEvent(s.core->peerText, 1, 0);
      s.owned.reset();
    } else {
      s.socket.Shutdown();
    }
    if (s.served) {
      s.served->set_value();
      s.served = nullptr;
    }
  }

  HttpServer& server_;
  platform::Epoll epoll_;
  platform::WakeEvent wake_;
  std::thread thread_;
  std::vector<std::thread> workers_;

  // The loop's own: the open connections by key, those to close this turn.
  std::unordered_map<std::uint64_t, std::unique_ptr<Session>> sessions_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t nextKey_ = kListenKey + 1;
  // The lent listener, once the loop has seen it; whether it is out of the
  // epoll set for a pause, and until when.
  core::Listener* listener_ = nullptr;
  const core::NetworkInterfaceTable* listenInterfaces_ = nullptr;
  bool listenPaused_ = false;
  Clock::time_point listenResume_;

  // Shared with the other threads, under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable workAvailable_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Session>> incoming_;
  std::deque<Session*> work_;
  std::vector<Session*> done_;
  std::size_t open_ = 0;
  core::Listener* lent_ = nullptr;
  const core::NetworkInterfaceTable* lentInterfaces_ = nullptr;
};

HttpServer::HttpServer(RouteTable routes) : HttpServer(std::move(routes), Options{}) {}

HttpServer::HttpServer(RouteTable routes, Options options)
    : routes_(std::move(routes)), options_(std::move(options)), hostName_(platform::HostName()) {
  const RouteTable::Route* root = routes_.Find(RouteMethod::Get, "/");
  if (root == nullptr || root->match != PathMatch::Exact || !root->handler) {
    routes_.Add(RouteMethod::Get, PathMatch::Exact, "/",
                [this](HttpConnection& c, std::string_view) { ServeStatusPage(c); });
  }
}

HttpServer::~HttpServer() { CloseConnections(); }

HttpServer::Loop& HttpServer::RunningLoop() {
  std::lock_guard lock(loopMutex_);
  if (!loop_) loop_ = std::make_unique<Loop>(*this);
  return *loop_;
}

void HttpServer::Adopt(platform::UniqueSocket socket, const platform::Ipv4Endpoint& peer,
                       const core::NetworkInterfaceTable* interfaces) {
  RunningLoop().Add(Loop::Adopted(std::move(socket), peer, interfaces));
}

bool HttpServer::Listen(core::Listener& listener, const core::NetworkInterfaceTable* interfaces) {
  return RunningLoop().Lend(listener, interfaces);
}

void HttpServer::Serve(core::Connection& connection) {
  std::promise<void> served;
  std::future<void> finished = served.get_future();
  auto session = std::make_unique<Session>();
  session->socket = platform::SocketDescriptor(connection.fd);
  session->core = &connection;
  session->served = &served;
  RunningLoop().Add(std::move(session));
  finished.wait();
}

void HttpServer::CloseConnections() {
  std::unique_ptr<Loop> loop;
  {
    std::lock_guard lock(loopMutex_);
    loop = std::move(loop_);
  }
  loop.reset();
}

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(loopMutex_);
  return loop_ ? loop_->open() : 0;
}

void HttpServer::RunHandler(HttpConnection& c) {
  try {
    ProcessRequest(c);
  } catch (const std::exception& e) {
    core::Log(core::Facility::Http, core::LogLevel::Error, "request from %s failed: %s", c.core.peerText, e.what());
  } catch (...) {
    core::Log(core::Facility::Http, core::LogLevel::Error, "request from %s failed", c.core.peerText);
  }
  // A handler that forgot to close (or failed) still ends the exchange.
  if (c.state != CycleState::Finished) CloseConnection(c);
}

void HttpServer::ProcessRequest(HttpConnection& c) {
  const std::string& m = c.methodText;
  if (m == "POST") {
    c.method = Method::Post;
    ProcessPost(c);
  } else if (m == "GET" || m == "HEAD") {
    c.method = m == "GET" ? Method::Get : Method::Head;
    ProcessGet(c);
  } else if (m == "SUBSCRIBE") {
    c.method = Method::Subscribe;
    Dispatch(c, RouteMethod::Subscribe);
  } else if (m == "UNSUBSCRIBE") {
    c.method = Method::Unsubscribe;
    Dispatch(c, RouteMethod::Unsubscribe);
  } else {
    SendError(c, HttpError::NotImplemented);
  }
}

void HttpServer::ProcessPost(HttpConnection& c) {
  if (c.soapAction.empty()) {
    c.responseFlags |= kResponseHtml;
    WriteResponseHeader("Bad Request", c, 400, kPostWithoutActionBody.size());
    c.response += kPostWithoutActionBody;
    SendResponse(c);
    CloseConnection(c);
    return;
  }
  Dispatch(c, RouteMethod::Post);
}

void HttpServer::ProcessGet(HttpConnection& c) {
  if ((c.version == "HTTP/1.1" && !c.HasFlag(kRequestHost)) || c.HasFlag(kRequestBadFeatureQuery)) {
    SendError(c, HttpError::BadRequest);
    return;
  }
  if (c.HasFlag(kRequestTimeSeekRange | kRequestPlaySpeed) && !c.HasFlag(kRequestRange)) {
    SendError(c, HttpError::NotAcceptable);
    return;
  }
  Dispatch(c, RouteMethod::Get);
}

void HttpServer::Dispatch(HttpConnection& c, RouteMethod method) {
  if (core::LogEnabled(core::Facility::Http, core::LogLevel::Debug)) {
    core::Log(core::Facility::Http, core::LogLevel::Debug, "%s %s from %s (%s)", c.methodText.c_str(), c.path.c_str(),
              c.core.peerText, clients::ClientProfileRow(c.clientRow).name);
  }
  const RouteTable::Route* route = routes_.Find(method, c.path);
  if (route == nullptr) {
    SendError(c, HttpError::NotFound);
    return;
  }
  if (!route->handler) {
    SendError(c, method == RouteMethod::Get ? HttpError::NotFound : HttpError::NotImplemented);
    return;
  }
  std::string_view rest = c.path;
  if (route->match == PathMatch::Prefix) rest.remove_prefix(route->path.size());
  route->handler(c, rest);
  if (c.state != CycleState::Finished) CloseConnection(c);
}

void HttpServer::ServeStatusPage(HttpConnection& c) {
  int count = options_.countAudioFiles ? options_.countAudioFiles() : 0;
  // While the library is scanned, a line says how far the scan got.
  std::string scan;
  if (const core::ScanStatus status = core::CurrentScanStatus(); status.running) {
    scan = core::FormatNew("%s: %ld files", status.background ? "Rescanning" : "Scanning", status.files);
    if (!status.folder.empty()) scan.append(", in ").append(core::XmlEscape(status.folder));
    scan += "<br>";
  }
  std::string page = core::FormatNew(
      "<HTML><HEAD><TITLE>server 1.1.0</TITLE></HEAD><BODY><div style=\"text-align: center\"><h3>server "
      "status</h3>Audio files: %d<br>%s</BODY></HTML>\r\n",
      count, scan.c_str());
  c.responseFlags |= kResponseHtml;
  SendOk(c, page);
}

}  // namespace http
