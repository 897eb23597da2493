// Event subscriptions and the initial event notification.
//
// Control points SUBSCRIBE to the event URL of a service; each new
// subscriber gets one NOTIFY with the current values of that service's
// evented state variables (SEQ 0), only once its SUBSCRIBE answer (with the
// SID) has been written, so that it knows the SID the NOTIFY carries; and
// another whenever they change (NotifyChanged: the ContentDirectory's
// SystemUpdateID rises as the library changes), moderated to at most one per
// 2 s per service so that a burst of changes costs one event. Renewals only
// move the expiry.
//
// The NOTIFY goes out over a non-blocking TCP connection driven by the
// core's service thread: Collect adds the sockets to its single poll and
// Process moves each job on by one step when its socket is ready. Nothing
// here ever blocks that thread. The subscriber and job lists are shared by
// the HTTP workers (add, renew, remove) and the service thread (send,
// expire); one mutex guards both, held only for short non-blocking work.
//
// Safety rules on top of the plain protocol, so that no client can fill
// the list or use it against a third party:
//  - the callback must name the subscriber's own address as a dotted IPv4
//    address; any other callback (a host name, another host) is refused,
//    so a SUBSCRIBE can never make the server connect to third parties;
//  - every subscription expires: a missing, "infinite" or zero timeout is
//    granted kDefaultTimeoutSeconds, a longer one than kMaxTimeoutSeconds
//    is cut to it, and the answer names the time granted;
//  - at most kMaxSubscribersPerHost subscriptions per subscriber address
//    and kMaxSubscribers in all exist at once;
//  - a notification that makes no progress for the stall limit (10 s) is
//    dropped, so that a peer that never answers cannot keep its
//    subscription alive past its expiry;
//  - at most kMaxSocketsPerPass notifications are in flight at once; the
//    others wait their turn without holding a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services.h"
#include "platform/net.h"
#include "platform/readiness.h"
#include "platform/unique_fd.h"

namespace http {
struct HttpConnection;
class RouteTable;
}  // namespace http

namespace upnp {

// The three evented services, by their event URL.
enum class EventService : int {
  ContentDirectory = 1,        // "/evt/ContentDir"
  ConnectionManager = 2,       // "/evt/ConnectionMgr"
  MediaReceiverRegistrar = 3,  // "/evt/X_MS_MediaReceiverRegistrar"
};

// The service of an event URL (exact comparison), or nothing.
std::optional<EventService> EventServiceForPath(std::string_view path) noexcept;

// Where a NOTIFY job stands.
enum class NotifyState : int {
  Held = 0,            // waits until the SUBSCRIBE answer is written
  Created = 1,         // not connected yet
  Connecting = 2,      // waits for the socket to become writable
  Sending = 3,         // waits for the socket to become writable
  AwaitingAnswer = 4,  // waits for the socket to become readable
  Done = 5,            // closed and freed on the next pass
  Failed = 6,          // closed and freed on the next pass
};

// The property set of `service`: every evented state variable of its
// service table in table order, with its initial event value (the
// SystemUpdateID of the library for ContentDirectory's SystemUpdateID).
std::string WriteEventBody(EventService service);

// The parts of a callback URL a NOTIFY is sent to.
struct CallbackTarget {
  std::string host;       // dotted IPv4 address, at most 15 characters
  in_addr_t address = 0;  // the host, network order
  std::uint16_t port = 80;
  std::string portText;  // ":" and the port digits as given, or empty
  std::string path;      // begins with "/"
};

// Splits "http://a.b.c.d[:port][/path]". Nothing when the scheme is not
// "http://", the host is not a dotted IPv4 address (no name is looked up),
// the port is not a number from 1 to 65535 of at most 5 digits, anything
// but a path follows host and port, or the path holds white space or
// control characters. The path is "/" when absent.
// Never reads past `callback`.
std::optional<CallbackTarget> ParseCallback(std::string_view callback) noexcept;

// The whole NOTIFY request: head and body, the body followed by CR LF and
// counted in Content-Length.
std::string FormatNotifyRequest(const CallbackTarget& target, std::string_view sid, std::uint32_t sequence,
                                std::string_view body);

// How a new subscription ended.
enum class SubscribeOutcome {
  Subscribed,
  UnknownService,   // the path is not one of the three event URLs
  ForeignCallback,  // the callback is not the subscriber's own dotted address
  HostLimit,        // the subscriber holds kMaxSubscribersPerHost already
  Full,             // kMaxSubscribers exist
};

// A new subscription: the SID and the seconds granted when Subscribed.
struct NewSubscription {
  SubscribeOutcome outcome = SubscribeOutcome::UnknownService;
  std::string sid;
  int timeoutSeconds = 0;
};

// When a new subscription's initial NOTIFY may start.
enum class InitialEvent {
  Now,
  AfterAnswer,  // once ReleaseInitialEvent says the answer is written
};

// The subscriptions and their notifications. The core's service thread
// calls Collect and Process (through core::NotificationService); any thread
// may call the other members. RemoveAll runs at shutdown.
class EventSubscriptions final : public core::NotificationService {
 public:
  static constexpr std::size_t kMaxSubscribers = 1024;
  // Room for every service of a few control points on one host, far below
  // the global limit so that one host cannot take all of it.
  static constexpr std::size_t kMaxSubscribersPerHost = 32;
  static constexpr std::size_t kMaxSocketsPerPass = 64;
  static constexpr std::chrono::milliseconds kStallLimit{10000};
  // What a subscription without a usable timeout gets (UPnP's usual value).
  static constexpr int kDefaultTimeoutSeconds = 300;
  // The longest subscription granted: a control point renews within it.
  static constexpr int kMaxTimeoutSeconds = 3600;

  // The seconds granted for `requestedSeconds` (0 or less: none asked for,
  // "infinite" included).
  static int GrantedTimeout(int requestedSeconds) noexcept;

  // The shortest time between two change events of one service.
  static constexpr std::chrono::milliseconds kModeration{2000};

  struct Options {
    std::size_t maxSubscribers = kMaxSubscribers;
    std::size_t maxSubscribersPerHost = kMaxSubscribersPerHost;
    std::chrono::milliseconds stallLimit = kStallLimit;
    std::chrono::milliseconds moderation = kModeration;
    // Seconds since 1970, for expiries. Empty: the system clock.
    std::function<std::int64_t()> clock;
  };

  EventSubscriptions();
  explicit EventSubscriptions(Options options);
  ~EventSubscriptions() override;
  EventSubscriptions(const EventSubscriptions&) = delete;
  EventSubscriptions& operator=(const EventSubscriptions&) = delete;

  // A new subscription of `subscriber` (the peer address, network order)
  // to the service of `path`, expiring GrantedTimeout(timeoutSeconds) from
  // now, with its initial NOTIFY to `callback` queued (`when` says when it
  // may start). The SID is "uuid:" and a braced upper-case UUID (43
  // characters).
  NewSubscription Subscribe(std::string_view callback, int timeoutSeconds, std::string_view path, in_addr_t subscriber,
                            InitialEvent when);
  // Lets the held initial NOTIFY of `sid` start when the SUBSCRIBE answer
  // was written; ends the subscription when it was not. A held NOTIFY that
  // is never released is dropped at the stall limit.
  void ReleaseInitialEvent(std::string_view sid, bool answerWritten);
  // Subscribe with the initial NOTIFY queued at once: the new SID, or
  // nothing when the subscription was refused.
  std::optional<std::string> AddSubscriber(std::string_view callback, int timeoutSeconds, std::string_view path,
                                           in_addr_t subscriber);
  // Moves the expiry of the subscription `sid` to
  // GrantedTimeout(timeoutSeconds) from now. 0, or -1 when no subscription
  // has this SID. SIDs compare over their first 41 characters.
  int RenewSubscriber(std::string_view sid, int timeoutSeconds);
  // Ends the subscription `sid`. A notification in flight goes on to its
  // end without it. 0, or -1 when no subscription has this SID.
  int RemoveSubscriber(std::string_view sid);
  // The evented values of `service` changed: every subscriber of it gets a
  // NOTIFY with the values current when it is written, the first one
  // moderation after the previous change event at the earliest; changes
  // meanwhile fold into that one. A subscriber whose previous notification
  // is still in flight gets its event after it. Any thread.
  void NotifyChanged(EventService service);

  // Starts waiting notifications (up to kMaxSocketsPerPass in flight) and
  // appends one entry per socket to wait on, plus a wake-up entry so that a
  // new subscription is served at once. Returns the wait limit in
  // milliseconds the next stall or expiry needs, -1 for none.
  int CollectNotifySockets(std::vector<platform::PollItem>& fds);
  // Moves every ready job on, frees finished jobs, drops stalled
  // notifications and expired subscriptions without a job. `fds` from
  // index `first` are the entries CollectNotifySockets appended.
  void ProcessNotifySockets(const std::vector<platform::PollItem>& fds, std::size_t first);

  int Collect(std::vector<platform::PollItem>& fds) override { return CollectNotifySockets(fds); }
  void Process(const std::vector<platform::PollItem>& fds, std::size_t first) override {
    ProcessNotifySockets(fds, first);
  }
  // Drops every subscription and notification, closing their sockets.
  void RemoveAll() override;

  // For status and tests.
  std::size_t SubscriberCount() const;
  std::size_t JobCount() const;
  // The expiry (seconds since 1970) and next SEQ of `sid`.
  std::optional<std::int64_t> ExpiryOf(std::string_view sid) const;
  std::optional<std::uint32_t> SequenceOf(std::string_view sid) const;

 private:
  struct NotifyJob;
  struct Subscriber {
    NotifyJob* job = nullptr;  // the notification in progress, not owned
    std::int64_t expiry = 0;   // seconds since 1970
    std::uint32_t sequence = 0;
    EventService service = EventService::ContentDirectory;
    std::string sid;
    std::string callback;
    in_addr_t address = 0;  // the peer that subscribed
    bool eventDue = false;  // a change event waits for `job` to end
  };
  struct NotifyJob {
    std::uint64_t id = 0;
    NotifyState state = NotifyState::Created;
    platform::NonBlockingConnect connect;  // while Connecting
    platform::UniqueSocket socket;         // once connected
    Subscriber* subscriber = nullptr;      // nullptr once the subscription is gone
    std::string request;
    std::size_t sent = 0;
    std::chrono::steady_clock::time_point lastProgress;
  };

  std::int64_t Now() const;
  std::list<Subscriber>::iterator FindLocked(std::string_view sid);
  std::list<Subscriber>::const_iterator FindLocked(std::string_view sid) const;
  void StartLocked(NotifyJob& job);
  void StepLocked(NotifyJob& job, short revents);
  void SendLocked(NotifyJob& job);
  void FinishLocked(NotifyJob& job);
  static int PollDescriptor(const NotifyJob& job) noexcept;
  void QueueJobLocked(Subscriber& s, NotifyState state);
  // Queues the change events that are due; the wait limit (ms) until the
  // next one, -1 for none.
  std::int64_t QueueChangeEventsLocked();

  Options options_;
  mutable std::mutex mutex_;
  std::list<Subscriber> subscribers_;  // guarded by mutex_
  std::list<NotifyJob> jobs_;          // guarded by mutex_, oldest first
  std::uint64_t nextJobId_ = 1;        // guarded by mutex_
  // Per service (indexed by EventService), guarded by mutex_: a change
  // waits to be announced; when the last change event went out.
  bool changePending_[4] = {};
  std::chrono::steady_clock::time_point lastChangeEvent_[4] = {};
  platform::WakeEvent wake_;
  // Service thread only: the job of each entry Collect appended after the
  // wake-up entry.
  std::vector<std::uint64_t> polled_;
};

// The subscriptions of the process's media server (upnp/media_server.h),
// which it registers with the core and its event routes serve.
EventSubscriptions& Subscriptions();

// The same operations on those subscriptions.
std::optional<std::string> AddSubscriber(std::string_view callback, int timeoutSeconds, std::string_view path,
                                         in_addr_t subscriber);
int RenewSubscriber(std::string_view sid, int timeoutSeconds);
int RemoveSubscriber(std::string_view sid);
int CollectNotifySockets(std::vector<platform::PollItem>& fds);
void ProcessNotifySockets(const std::vector<platform::PollItem>& fds, std::size_t first);

// What the headers of a SUBSCRIBE or UNSUBSCRIBE ask for.
enum class SubscriptionRequest { New, Renew, Error };

// How the CALLBACK, SID and NT of a request (each empty when absent) read:
//  - New: a callback beginning "http://", no SID, and an NT that "upnp:event"
//    begins with;
//  - Renew: a SID alone;
//  - PreconditionFailed (412): neither callback nor SID, or a callback and
//    NT without SID whose callback or NT is not the above;
//  - BadRequest (400): any other mixture (a SID with a callback or NT, a
//    callback without NT).
enum class SubscriptionHeaders { New, Renew, PreconditionFailed, BadRequest };
SubscriptionHeaders ClassifySubscription(std::string_view callback, std::string_view sid,
                                         std::string_view notificationType) noexcept;

// Checks the callback, NT and SID of the request. For Error it has written
// the response head (412, or 400 with its body) into the connection; the
// caller sends it.
SubscriptionRequest CheckSubscriptionRequest(http::HttpConnection& connection);

// Answer a SUBSCRIBE or UNSUBSCRIBE on `subscriptions`: check, act, send
// and close. A new subscription's initial NOTIFY starts once the answer is
// written. Refusals: 404 for a path under "/evt/" that is no event URL,
// 412 for a callback that is not the subscriber's own address, 503 when
// the subscriber's or the global limit is reached.
void HandleSubscribe(EventSubscriptions& subscriptions, http::HttpConnection& connection);
void HandleUnsubscribe(EventSubscriptions& subscriptions, http::HttpConnection& connection);

// Adds the SUBSCRIBE and UNSUBSCRIBE routes of the three event URLs, and of
// any other path under "/evt/" (refused), served by `subscriptions` (the
// process's by default), which must outlive the routes.
void RegisterEventRoutes(http::RouteTable& routes);
void RegisterEventRoutes(http::RouteTable& routes, EventSubscriptions& subscriptions);

}  // namespace upnp
