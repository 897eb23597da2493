// Event subscriptions: the subscriber and job lists, the non-blocking NOTIFY
// jobs the service thread drives, and the SUBSCRIBE/UNSUBSCRIBE answers.
#include "upnp/eventing.h"

#include <algorithm>
#include <ctime>

#include "core/log.h"
#include "core/text.h"
#include "http/http_connection.h"
#include "http/route_table.h"
#include "library/library.h"
#include "platform/uuid.h"
#include "upnp/media_server.h"
#include "upnp/service_tables.h"
#include "upnp/soap.h"

namespace upnp {

namespace {

using core::Facility;
using core::LogLevel;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kScheme = "http://";
// "uuid:" and the braced UUID text without its last two characters.
constexpr std::size_t kSidCompareLength = 41;
constexpr std::size_t kMaxHostLength = 15;
// Five digits reach 99999 at most, so the sum in ParseCallback cannot overflow before its range
// check.
constexpr std::size_t kMaxPortDigits = 5;
// The subscription SID when the UUID generator gives nothing usable.
constexpr std::string_view kZeroUuid = "{00000000-0000-0000-0000-000000000000}";

// substr clamps its length, so texts shorter than kSidCompareLength are compared whole and an
// empty SID matches only another empty one.
bool SameSid(std::string_view a, std::string_view b) noexcept {
  return a.substr(0, kSidCompareLength) == b.substr(0, kSidCompareLength);
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The states whose socket is polled and counts against kMaxSocketsPerPass. Held and Created jobs
// have no connection yet; Done and Failed ones only wait to be erased.
bool InFlight(NotifyState state) noexcept {
  return state == NotifyState::Connecting || state == NotifyState::Sending || state == NotifyState::AwaitingAnswer;
}

// The service type the property set names.
std::string_view ServiceTypeOf(EventService service) noexcept {
  switch (service) {
    case EventService::ContentDirectory: return kContentDirectoryType;
    case EventService::ConnectionManager: return kConnectionManagerType;
    case EventService::MediaReceiverRegistrar: return kRegistrarType;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new service is not handled.
  return {};
}

Service TablesServiceOf(EventService service) noexcept {
  switch (service) {
    case EventService::ContentDirectory: return Service::ContentDirectory;
    case EventService::ConnectionManager: return Service::ConnectionManager;
    case EventService::MediaReceiverRegistrar: return Service::MediaReceiverRegistrar;
  }
  return Service::ContentDirectory;
}

}  // namespace

// Exact, case-sensitive match. Other paths under "/evt/" still arrive here through the prefix
// routes, and the empty result becomes UnknownService in Subscribe and then a 404.
std::optional<EventService> EventServiceForPath(std::string_view path) noexcept {
  if (path == "/evt/ContentDir") return EventService::ContentDirectory;
  if (path == "/evt/ConnectionMgr") return EventService::ConnectionManager;
  if (path == "/evt/X_MS_MediaReceiverRegistrar") return EventService::MediaReceiverRegistrar;
  return std::nullopt;
}

// Builds the property set from the values of this moment. StartLocked calls it when a job starts,
// not when the change was reported, so changes made in between are covered by one event. Each
// evented variable of the service is listed, not just the changed one.
std::string WriteEventBody(EventService service) {
  const std::uint32_t systemUpdateId = library::SystemUpdateID();
  std::string body;
  body.reserve(1024);
  body += "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\" xmlns:s=\"";
  body += ServiceTypeOf(service);
  body += "\">";
  // The same tables the service descriptions are written from.
  for (const StateVariableEntry& variable : TablesFor(TablesServiceOf(service)).variables) {
    if (!variable.sendEvents()) continue;
    body += "<e:property><";
    body += variable.name;
    body += '>';
    // Only the value is escaped; the name comes from the service table and is written as it
    // stands.
    body += core::XmlEscape(InitialEventValue(variable, systemUpdateId));
    body += "</";
    body += variable.name;
    body += "></e:property>";
  }
  body += "</e:propertyset>";
  return body;
}

std::optional<CallbackTarget> ParseCallback(std::string_view callback) noexcept {
  if (callback.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = callback.substr(kScheme.size());
  std::size_t hostEnd = rest.find_first_of("/:");
  if (hostEnd == std::string_view::npos) hostEnd = rest.size();
  std::string_view host = rest.substr(0, hostEnd);
  if (host.empty() || host.size() > kMaxHostLength) return std::nullopt;
  // Only the four-part dotted decimal form.
  std::optional<platform::Ipv4Address> address = platform::Ipv4Address::Parse(host);
  if (!address) return std::nullopt;
  CallbackTarget target;
  target.host = std::string(host);
  // Kept in network byte order, the form in which callers compare it with the subscriber's
  // in_addr_t.
  target.address = address->networkOrder();
  rest.remove_prefix(hostEnd);
  if (!rest.empty() && rest.front() == ':') {
    // Starts at 1 to count the colon, so portText keeps it and FormatNotifyRequest can append host
    // and portText without testing whether a port was given.
    std::size_t digits = 1;
    while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
    std::string_view portDigits = rest.substr(1, digits - 1);
    if (portDigits.empty() || portDigits.size() > kMaxPortDigits) return std::nullopt;
    unsigned port = 0;
    for (char c : portDigits) port = port * 10 + static_cast<unsigned>(c - '0');
    // Checked before the cast to 16 bits, which would turn 65537 into port 1.
    if (port == 0 || port > 65535) return std::nullopt;
    target.port = static_cast<std::uint16_t>(port);
    target.portText = std::string(rest.substr(0, digits));
    rest.remove_prefix(digits);
  }
  if (rest.empty()) {
    target.path.assign(1, '/');  // GCC 12 warns falsely (-Wrestrict) on = "/" at -O3
  } else if (rest.front() == '/') {
    // The path goes into the request line as it stands: no white space or
    // control characters that could split it or the head.
    for (char c : rest)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    target.path = std::string(rest);
  } else {
    return std::nullopt;
  }
  return target;
}

// Builds the whole request as one text, so that SendLocked needs only an offset into it. The path
// and SID go in unescaped; ParseCallback has already refused paths with white space or control
// characters.
std::string FormatNotifyRequest(const CallbackTarget& target, std::string_view sid, std::uint32_t sequence,
                                std::string_view body) {
  std::string out;
  out.reserve(body.size() + 320);
  out += "NOTIFY ";
  out += target.path;
  out += " HTTP/1.1\r\nHost: ";
  out += target.host;
  out += target.portText;
  out += "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: ";
  // The 2 counts the line break appended after the body; both must change together.
  out += std::to_string(body.size() + 2);
  out += "\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: ";
  out += sid;
  out += "\r\nSEQ: ";
  out += std::to_string(sequence);
  out += "\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n";
  out += body;
  out += "\r\n";
  return out;
}

// ---------------------------------------------------------------------------
// EventSubscriptions

EventSubscriptions::EventSubscriptions() : EventSubscriptions(Options{}) {}

EventSubscriptions::EventSubscriptions(Options options) : options_(std::move(options)) {}

EventSubscriptions::~EventSubscriptions() = default;

// Wall-clock seconds, used for subscription expiry only. Stall limits and moderation use
// SteadyClock, which does not jump when the system time is set.
std::int64_t EventSubscriptions::Now() const {
  if (options_.clock) return options_.clock();
  return static_cast<std::int64_t>(std::time(nullptr));
}

// The caller must hold mutex_. The iterator stays valid until that very subscriber is erased,
// since list nodes do not move.
std::list<EventSubscriptions::Subscriber>::iterator EventSubscriptions::FindLocked(std::string_view sid) {
  return std::find_if(subscribers_.begin(), subscribers_.end(),
                      [&](const Subscriber& s) { return SameSid(s.sid, sid); });
}

std::list<EventSubscriptions::Subscriber>::const_iterator EventSubscriptions::FindLocked(std::string_view sid) const {
  return std::find_if(subscribers_.begin(), subscribers_.end(),
                      [&](const Subscriber& s) { return SameSid(s.sid, sid); });
}

// Zero and negative requests get the default, longer ones are cut to the maximum. HandleSubscribe
// calls it again to report a renewed timeout, so it must depend on its argument alone.
int EventSubscriptions::GrantedTimeout(int requestedSeconds) noexcept {
  if (requestedSeconds <= 0) return kDefaultTimeoutSeconds;
  return std::min(requestedSeconds, kMaxTimeoutSeconds);
}

// Checks the path, then the callback, then the limits, and adds a subscriber only when all pass.
// The first event is queued together with the subscriber; `when` decides whether it may start at
// once or has to wait for ReleaseInitialEvent.
NewSubscription EventSubscriptions::Subscribe(std::string_view callback, int timeoutSeconds, std::string_view path,
                                              in_addr_t subscriber, InitialEvent when) {
  NewSubscription result;
  std::optional<EventService> service = EventServiceForPath(path);
  if (!service) return result;
  std::optional<CallbackTarget> target = ParseCallback(callback);
  if (!target || target->address != subscriber) {
    // Only the subscriber itself is ever contacted, and only by address.
    result.outcome = SubscribeOutcome::ForeignCallback;
    return result;
  }
  std::string uuid = platform::NewUuidText();
  // Any text of another length is replaced, so each SID has 43 characters ("uuid:" plus 38) and is
  // longer than the compared part.
  if (uuid.size() != kZeroUuid.size()) uuid = std::string(kZeroUuid);

  // One lock spans both limit checks and the insertion; otherwise two requests could each see the
  // last free place and both take it.
  std::lock_guard lock(mutex_);
  if (subscribers_.size() >= options_.maxSubscribers) {
    core::Log(Facility::Http, LogLevel::Warn, "subscription refused: %zu subscribers", subscribers_.size());
    result.outcome = SubscribeOutcome::Full;
    return result;
  }
  const auto ofHost = static_cast<std::size_t>(std::count_if(
      subscribers_.begin(), subscribers_.end(), [subscriber](const Subscriber& s) { return s.address == subscriber; }));
  if (ofHost >= options_.maxSubscribersPerHost) {
    core::Log(Facility::Http, LogLevel::Warn, "subscription refused: %s holds %zu subscriptions",
              platform::Ipv4Address::FromNetworkOrder(subscriber).ToText().data(), ofHost);
    result.outcome = SubscribeOutcome::HostLimit;
    return result;
  }
  result.timeoutSeconds = GrantedTimeout(timeoutSeconds);
  // The reference, and the pointer the job keeps to it, stay valid because a std::list does not
  // move its elements.
  Subscriber& s = subscribers_.emplace_front();
  s.expiry = Now() + result.timeoutSeconds;
  s.service = *service;
  s.sid = "uuid:" + uuid;
  s.callback = std::string(callback);
  s.address = subscriber;

  // Even a Held job is linked at once: a non-null s.job keeps the subscriber from expiring and
  // holds back change events, so the initial event goes out first.
  QueueJobLocked(s, when == InitialEvent::Now ? NotifyState::Created : NotifyState::Held);
  result.outcome = SubscribeOutcome::Subscribed;
  result.sid = s.sid;
  return result;
}

// Links job and subscriber in both directions. A subscriber has one job at a time, so s.job must
// be null on entry. Both objects must keep their addresses until FinishLocked, or the removal of
// the subscriber, cuts the link.
void EventSubscriptions::QueueJobLocked(Subscriber& s, NotifyState state) {
  NotifyJob& job = jobs_.emplace_back();
  job.id = nextJobId_++;
  job.subscriber = &s;
  job.state = state;
  // Starts the stall limit, which also ends a Held job that is not released.
  job.lastProgress = SteadyClock::now();
  s.job = &job;
  // A Held job gives the service thread nothing to start; ReleaseInitialEvent signals when that
  // changes.
  if (job.state == NotifyState::Created) wake_.Signal();
}

// Second half of Subscribe with InitialEvent::AfterAnswer, called when the SUBSCRIBE answer has
// been written or has failed. Holding the event until then keeps a control point from receiving a
// NOTIFY for a SID it does not know yet.
void EventSubscriptions::ReleaseInitialEvent(std::string_view sid, bool answerWritten) {
  std::lock_guard lock(mutex_);
  auto it = FindLocked(sid);
  // Nothing to do when the subscription was removed meanwhile, its job already ended through the
  // stall limit, or the event was released before.
  if (it == subscribers_.end() || it->job == nullptr || it->job->state != NotifyState::Held) return;
  if (!answerWritten) {
    // The control point never learnt its SID: the subscription is of no use.
    it->job->state = NotifyState::Failed;
    // Must precede the erase: the Failed job stays listed until ProcessNotifySockets frees it, and
    // FinishLocked would otherwise write through a dangling pointer.
    it->job->subscriber = nullptr;
    subscribers_.erase(it);
    wake_.Signal();
    return;
  }
  it->job->state = NotifyState::Created;
  it->job->lastProgress = SteadyClock::now();
  wake_.Signal();
}

// Subscribe with an immediate first event; every kind of refusal becomes nullopt.
std::optional<std::string> EventSubscriptions::AddSubscriber(std::string_view callback, int timeoutSeconds,
                                                             std::string_view path, in_addr_t subscriber) {
  NewSubscription made = Subscribe(callback, timeoutSeconds, path, subscriber, InitialEvent::Now);
  if (made.outcome != SubscribeOutcome::Subscribed) return std::nullopt;
  return std::move(made.sid);
}

// Only sets a flag and wakes the service thread, so it does no network work in the caller.
// Repeated calls before the next pass merge into one event. The enum value is the index, which
// QueueChangeEventsLocked walks from 1 to 3.
void EventSubscriptions::NotifyChanged(EventService service) {
  std::lock_guard lock(mutex_);
  changePending_[static_cast<int>(service)] = true;
  wake_.Signal();
}

// Works in two stages: pending changes of a service whose moderation time has passed mark its
// subscribers eventDue, then due subscribers without a job get one. Returns the milliseconds until
// the next held-back change may go, or -1 when none is held back.
std::int64_t EventSubscriptions::QueueChangeEventsLocked() {
  const auto now = SteadyClock::now();
  std::int64_t waitMs = -1;
  for (int service = 1; service <= 3; ++service) {
    if (!changePending_[service]) continue;
    auto due = lastChangeEvent_[service] + options_.moderation;
    if (now < due) {
      // The cast drops fractions, so 1 is added to avoid waking just before the time is due: 150.4
      // ms left gives 151.
      std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
      if (waitMs < 0 || ms < waitMs) waitMs = ms;
      continue;
    }
    // Cleared as the event is handed out; a change reported from now on sets it again and leads to
    // a further event after the moderation time.
    changePending_[service] = false;
    lastChangeEvent_[service] = now;
    for (Subscriber& s : subscribers_)
      if (static_cast<int>(s.service) == service) s.eventDue = true;
  }
  // A subscriber whose first event still waits for its answer, or whose
  // last event is still on the way, gets the change once that job ends.
  for (Subscriber& s : subscribers_) {
    // eventDue stays set while a job exists, so the change is not lost and is queued in a later
    // pass.
    if (!s.eventDue || s.job != nullptr) continue;
    s.eventDue = false;
    QueueJobLocked(s, NotifyState::Created);
  }
  return waitMs;
}

// The new expiry counts from now and replaces the remaining time rather than adding to it. SID and
// sequence are unchanged. An expired subscription can still be renewed until ProcessNotifySockets
// removes it. Returns -1 for an unknown SID.
int EventSubscriptions::RenewSubscriber(std::string_view sid, int timeoutSeconds) {
  std::lock_guard lock(mutex_);
  auto it = FindLocked(sid);
  if (it == subscribers_.end()) return -1;
  it->expiry = Now() + GrantedTimeout(timeoutSeconds);
  return 0;
}

// A job already in flight carries its complete request and runs on without the subscriber; one
// still in Created is turned to Failed by StartLocked.
int EventSubscriptions::RemoveSubscriber(std::string_view sid) {
  std::lock_guard lock(mutex_);
  auto it = FindLocked(sid);
  if (it == subscribers_.end()) return -1;
  // Cut the job's pointer before the subscriber it points to is destroyed.
  if (it->job) it->job->subscriber = nullptr;
  subscribers_.erase(it);
  return 0;
}

// Takes a Created job to Connecting, or to Failed when it cannot start. Failed jobs are not freed
// here, because CollectNotifySockets is iterating over the list; ProcessNotifySockets erases them.
void EventSubscriptions::StartLocked(NotifyJob& job) {
  job.lastProgress = SteadyClock::now();
  Subscriber* s = job.subscriber;
  // The subscription was removed while the job waited for its turn.
  if (s == nullptr) {
    job.state = NotifyState::Failed;
    return;
  }
  // Subscribe checked the callback; a failure here would be a fault.
  std::optional<CallbackTarget> target = ParseCallback(s->callback);
  if (!target || target->address != s->address) {
    job.state = NotifyState::Failed;
    return;
  }
  // The request is complete before the connection starts, so that the job
  // can finish even when the subscription ends while it is in flight.
  job.request = FormatNotifyRequest(*target, s->sid, s->sequence, WriteEventBody(s->service));
  job.connect =
      platform::NonBlockingConnect::Start({platform::Ipv4Address::FromNetworkOrder(target->address), target->port});
  switch (job.connect.status()) {
    // A connection made at once takes the same route: its socket polls as writable and StepLocked
    // then calls Finish.
    case platform::NonBlockingConnect::Status::InProgress:
    case platform::NonBlockingConnect::Status::Connected: job.state = NotifyState::Connecting; return;
    case platform::NonBlockingConnect::Status::Refused:
    case platform::NonBlockingConnect::Status::TimedOut:
    case platform::NonBlockingConnect::Status::Failed: job.state = NotifyState::Failed; return;
  }
}

// Sends until the request is complete or the socket takes no more. job.sent survives between
// calls: if 600 of 900 bytes went out before WouldBlock, the next call resumes at byte 600.
void EventSubscriptions::SendLocked(NotifyJob& job) {
  while (job.sent < job.request.size()) {
    platform::IoResult r = job.socket.Send(std::string_view(job.request).substr(job.sent));
    switch (r.status) {
      case platform::IoStatus::Done:
        job.sent += r.bytes;
        job.lastProgress = SteadyClock::now();
        // Continues the while loop, not the switch, so partial sends are followed up immediately.
        continue;
      // A full send buffer waits for the next writable signal; the stall
      // limit ends a peer that never drains it.
      case platform::IoStatus::WouldBlock: return;
      case platform::IoStatus::Closed:
      case platform::IoStatus::Failed: job.state = NotifyState::Failed; return;
    }
  }
  job.state = NotifyState::AwaitingAnswer;
  job.lastProgress = SteadyClock::now();
}

// Advances one job after poll reported something for its socket. The usual path is Connecting,
// Sending, AwaitingAnswer, Done; any failure leads to Failed. It only changes the state and leaves
// freeing to ProcessNotifySockets.
void EventSubscriptions::StepLocked(NotifyJob& job, short revents) {
  switch (job.state) {
    case NotifyState::Connecting: {
      // Errors and hang-ups must pass too, since Finish is what turns a refused connection into
      // Failed.
      if ((revents & (platform::kWritable | platform::kError | platform::kHangUp)) == 0) return;
      switch (job.connect.Finish()) {
        case platform::NonBlockingConnect::Status::InProgress: return;
        case platform::NonBlockingConnect::Status::Connected: break;
        case platform::NonBlockingConnect::Status::Refused:
        case platform::NonBlockingConnect::Status::TimedOut:
        case platform::NonBlockingConnect::Status::Failed: job.state = NotifyState::Failed; return;
      }
      // The descriptor moves from job.connect to job.socket, and PollDescriptor picks between them
      // by state, so socket and state have to change together.
      job.socket = job.connect.TakeSocket();
      job.state = NotifyState::Sending;
      job.lastProgress = SteadyClock::now();
      // Tries to send right away instead of waiting for another writable signal.
      SendLocked(job);
      return;
    }
    case NotifyState::Sending: SendLocked(job); return;
    case NotifyState::AwaitingAnswer: {
      // The answer's content does not matter; its arrival (or the peer's
      // close) ends the job.
      char buffer[2048];
      platform::IoResult r = job.socket.Receive(buffer);
      switch (r.status) {
        case platform::IoStatus::WouldBlock: return;
        case platform::IoStatus::Failed: job.state = NotifyState::Failed; return;
        case platform::IoStatus::Done:
        case platform::IoStatus::Closed: break;
      }
      job.state = NotifyState::Done;
      // Only a finished exchange advances the number; a failed one leaves it for the next event.
      // After 4294967295 it wraps to 1, because 0 is reserved for the initial event. The
      // subscriber is null when it was removed during the exchange.
      if (job.subscriber != nullptr && ++job.subscriber->sequence == 0) job.subscriber->sequence = 1;
      return;
    }
    case NotifyState::Held:
    case NotifyState::Created:
    case NotifyState::Done:
    case NotifyState::Failed: return;
  }
}

int EventSubscriptions::PollDescriptor(const NotifyJob& job) noexcept {
  return job.state == NotifyState::Connecting ? job.connect.socket().get() : job.socket.get();
}

// Closes whichever socket the job holds and unlinks it from its subscriber, who may then expire or
// get a new job. The caller still has to remove the job from jobs_.
void EventSubscriptions::FinishLocked(NotifyJob& job) {
  job.connect = {};
  job.socket.reset();
  if (job.subscriber != nullptr) job.subscriber->job = nullptr;
  job.subscriber = nullptr;
}

// First half of a service-thread pass, to be followed by ProcessNotifySockets with the same
// vector. Appends the wake descriptor, then one entry per job in flight in the order of polled_;
// the second half relies on that layout. Returns the poll timeout in milliseconds, -1 for no
// limit.
int EventSubscriptions::CollectNotifySockets(std::vector<platform::PollItem>& fds) {
  std::lock_guard lock(mutex_);
  polled_.clear();
  fds.push_back({wake_.fd(), platform::kReadable, 0});
  // Runs before the start loop, so change events queued here can connect in this same pass.
  const std::int64_t changeWaitMs = QueueChangeEventsLocked();

  // Connections from earlier passes count first; Created jobs above the limit keep their place and
  // wait for a later pass.
  std::size_t inFlight = 0;
  for (const NotifyJob& job : jobs_)
    if (InFlight(job.state)) ++inFlight;
  for (NotifyJob& job : jobs_) {
    if (inFlight >= kMaxSocketsPerPass) break;
    if (job.state != NotifyState::Created) continue;
    StartLocked(job);
    if (InFlight(job.state)) ++inFlight;
  }

  const auto now = SteadyClock::now();
  std::int64_t waitMs = -1;
  auto limitTo = [&waitMs](std::int64_t ms) {
    // A deadline already past must become 0, because a negative value would read as "no limit".
    ms = std::max<std::int64_t>(ms, 0);
    if (waitMs < 0 || ms < waitMs) waitMs = ms;
  };
  if (changeWaitMs >= 0) limitTo(changeWaitMs);
  for (const NotifyJob& job : jobs_) {
    if (job.state == NotifyState::Done || job.state == NotifyState::Failed) {
      limitTo(0);  // freed on the next pass
      continue;
    }
    // Held jobs have no socket to poll but still need their stall deadline in the timeout.
    if (job.state == NotifyState::Held || InFlight(job.state)) {
      auto left = job.lastProgress + options_.stallLimit - now;
      limitTo(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
    }
    if (!InFlight(job.state)) continue;
    short events = job.state == NotifyState::AwaitingAnswer ? platform::kReadable : platform::kWritable;
    fds.push_back({PollDescriptor(job), events, 0});
    // Ids are kept instead of pointers, as the lock is released while the thread polls and the job
    // list may change.
    polled_.push_back(job.id);
  }
  const std::int64_t nowSeconds = Now();
  for (const Subscriber& s : subscribers_) {
    // Not removed while a job exists, so its expiry needs no wake-up yet.
    if (s.job != nullptr) continue;
    // Expired means strictly in the past.
    limitTo((s.expiry + 1 - nowSeconds) * 1000);
  }
  // One day, 86,400,000 ms, fits an int. Waking early does no harm, since each pass computes the
  // timeout afresh.
  constexpr std::int64_t kMaxWaitMs = 24 * 3600 * 1000;
  return waitMs < 0 ? -1 : static_cast<int>(std::min(waitMs, kMaxWaitMs));
}

// Second half of the pass: steps the jobs whose sockets reported something, drops stalled ones,
// frees finished ones and then removes expired subscribers. `first` is the index of the wake entry
// that CollectNotifySockets appended.
void EventSubscriptions::ProcessNotifySockets(const std::vector<platform::PollItem>& fds, std::size_t first) {
  std::lock_guard lock(mutex_);
  if (first < fds.size() && fds[first].fd == wake_.fd() && fds[first].revents != 0) wake_.Clear();
  for (std::size_t i = 0; i < polled_.size(); ++i) {
    // The entry after the wake descriptor belongs to polled_[0]; with first = 2 the jobs begin at
    // index 3.
    std::size_t at = first + 1 + i;
    if (at >= fds.size()) break;
    if (fds[at].revents == 0) continue;
    auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const NotifyJob& j) { return j.id == polled_[i]; });
    // The descriptor must still be the polled one, so that events of another socket do not drive
    // this job.
    if (job != jobs_.end() && PollDescriptor(*job) == fds[at].fd) StepLocked(*job, fds[at].revents);
  }
  polled_.clear();

  const auto now = SteadyClock::now();
  // Checked after stepping, so that progress made in this pass counts before a job is given up.
  for (NotifyJob& job : jobs_) {
    if ((InFlight(job.state) || job.state == NotifyState::Held) && now - job.lastProgress >= options_.stallLimit) {
      core::Log(Facility::Http, LogLevel::Info, "event notification dropped: no progress");
      job.state = NotifyState::Failed;
    }
  }
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->state == NotifyState::Done || it->state == NotifyState::Failed) {
      // Must come before the erase, or the subscriber would keep a pointer to a destroyed job.
      FinishLocked(*it);
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  const std::int64_t nowSeconds = Now();
  // Comes after freeing jobs, so a subscriber whose last job just ended can go in the same pass.
  // Those with a job stay, because the job points to them.
  subscribers_.remove_if([nowSeconds](const Subscriber& s) { return s.expiry < nowSeconds && s.job == nullptr; });
}

// Jobs go first, since FinishLocked writes through their subscriber pointers. Clearing polled_
// makes a pass already waiting in poll step nothing afterwards.
void EventSubscriptions::RemoveAll() {
  std::lock_guard lock(mutex_);
  for (NotifyJob& job : jobs_) FinishLocked(job);
  jobs_.clear();
  subscribers_.clear();
  polled_.clear();
}

// Includes expired subscribers that no pass has removed yet.
std::size_t EventSubscriptions::SubscriberCount() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

// Includes Done and Failed jobs until ProcessNotifySockets erases them.
std::size_t EventSubscriptions::JobCount() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::optional<std::int64_t> EventSubscriptions::ExpiryOf(std::string_view sid) const {
  std::lock_guard lock(mutex_);
  auto it = FindLocked(sid);
  if (it == subscribers_.end()) return std::nullopt;
  return it->expiry;
}

// The number the next started event will carry, which is not yet advanced for one in flight.
std::optional<std::uint32_t> EventSubscriptions::SequenceOf(std::string_view sid) const {
  std::lock_guard lock(mutex_);
  auto it = FindLocked(sid);
  if (it == subscribers_.end()) return std::nullopt;
  return it->sequence;
}

// ---------------------------------------------------------------------------
// The process's subscriptions

EventSubscriptions& Subscriptions() { return ProcessMediaServer().subscriptions(); }

std::optional<std::string> AddSubscriber(std::string_view callback, int timeoutSeconds, std::string_view path,
                                         in_addr_t subscriber) {
  return Subscriptions().AddSubscriber(callback, timeoutSeconds, path, subscriber);
}
int RenewSubscriber(std::string_view sid, int timeoutSeconds) {
  return Subscriptions().RenewSubscriber(sid, timeoutSeconds);
}
int RemoveSubscriber(std::string_view sid) { return Subscriptions().RemoveSubscriber(sid); }
int CollectNotifySockets(std::vector<platform::PollItem>& fds) { return Subscriptions().CollectNotifySockets(fds); }
void ProcessNotifySockets(const std::vector<platform::PollItem>& fds, std::size_t first) {
  Subscriptions().ProcessNotifySockets(fds, first);
}

// ---------------------------------------------------------------------------
// SUBSCRIBE and UNSUBSCRIBE

namespace {

constexpr std::string_view kPreconditionFailed = "Precondition Failed";
constexpr std::string_view kBadRequestBody = "<html><body>Bad request</body></html>";

// Prepares a header with content length 0 but sends nothing; SendAndClose does that once at the
// end of each handler.
void PrepareEmpty(http::HttpConnection& connection, int status, std::string_view reason) {
  http::WriteResponseHeader(reason, connection, status, 0);
}

void SendAndClose(http::HttpConnection& connection) {
  http::SendResponse(connection);
  http::CloseConnection(connection);
}

}  // namespace

// Sorts a request by which of the three headers are present. SID alone renews, callback with NT is
// new, and neither callback nor SID fails the precondition. Contradictory or incomplete mixes,
// such as SID with NT or a callback without NT, are bad requests.
SubscriptionHeaders ClassifySubscription(std::string_view callback, std::string_view sid,
                                         std::string_view notificationType) noexcept {
  const bool hasCallback = !callback.empty();
  const bool hasSid = !sid.empty();
  const bool hasNt = !notificationType.empty();
  if (!hasCallback && !hasSid) return SubscriptionHeaders::PreconditionFailed;
  if (!hasCallback && hasSid && !hasNt) return SubscriptionHeaders::Renew;
  if (hasCallback && !hasSid && hasNt) {
    // The NT is compared over its own length.
    constexpr std::string_view kEvent = "upnp:event";
    // "upnp:event" and its beginnings such as "upnp" pass, while "upnp:events" does not.
    if (callback.starts_with(kScheme) && kEvent.starts_with(notificationType)) return SubscriptionHeaders::New;
    return SubscriptionHeaders::PreconditionFailed;
  }
  return SubscriptionHeaders::BadRequest;
}

// On Error the complete answer is already prepared in `c`, and the caller only has to send it.
SubscriptionRequest CheckSubscriptionRequest(http::HttpConnection& c) {
  switch (ClassifySubscription(c.callback, c.subscriptionId, c.notificationType)) {
    case SubscriptionHeaders::New: return SubscriptionRequest::New;
    case SubscriptionHeaders::Renew: return SubscriptionRequest::Renew;
    case SubscriptionHeaders::PreconditionFailed: PrepareEmpty(c, 412, kPreconditionFailed); break;
    case SubscriptionHeaders::BadRequest:
      c.responseFlags &= ~static_cast<std::uint32_t>(http::kResponseHtml);
      // The length announced here must equal the body appended next.
      http::WriteResponseHeader("Bad Request", c, 400, kBadRequestBody.size());
      c.response += kBadRequestBody;
      break;
  }
  return SubscriptionRequest::Error;
}

// Each branch prepares exactly one answer, and the shared SendAndClose at the end sends it.
void HandleSubscribe(EventSubscriptions& subscriptions, http::HttpConnection& c) {
  switch (CheckSubscriptionRequest(c)) {
    case SubscriptionRequest::Error: break;
    case SubscriptionRequest::New: {
      NewSubscription made =
          subscriptions.Subscribe(c.callback, c.timeout, c.path, c.clientAddress, InitialEvent::AfterAnswer);
      switch (made.outcome) {
        case SubscribeOutcome::Subscribed:
          c.timeout = made.timeoutSeconds;
          // Copied, because made.sid is moved into the afterResponse callback below.
          c.subscriptionId = made.sid;
          c.responseFlags |= http::kResponseTimeout | http::kResponseSid;
          PrepareEmpty(c, 200, "OK");
          // Releases or discards the Held first event once the fate of the answer is known.
          // `subscriptions` is captured by reference and must outlive the connection.
          c.afterResponse = [&subscriptions, sid = std::move(made.sid)](bool written) {
            subscriptions.ReleaseInitialEvent(sid, written);
          };
          break;
        case SubscribeOutcome::UnknownService: PrepareEmpty(c, 404, "Not Found"); break;
        case SubscribeOutcome::ForeignCallback: PrepareEmpty(c, 412, kPreconditionFailed); break;
        case SubscribeOutcome::HostLimit:
        case SubscribeOutcome::Full: PrepareEmpty(c, 503, "Service Unavailable"); break;
      }
      break;
    }
    case SubscriptionRequest::Renew:
      if (subscriptions.RenewSubscriber(c.subscriptionId, c.timeout) < 0) {
        PrepareEmpty(c, 412, kPreconditionFailed);
      } else {
        // Uses the same function RenewSubscriber applied to the same request, so the reported time
        // matches the stored expiry.
        c.timeout = EventSubscriptions::GrantedTimeout(c.timeout);
        c.responseFlags |= http::kResponseTimeout | http::kResponseSid;
        PrepareEmpty(c, 200, "OK");
      }
      break;
  }
  SendAndClose(c);
}

// Shares the header check with SUBSCRIBE, so a request that classifies as New also gets here; it
// has no SID and is answered with 412, as is an unknown SID.
void HandleUnsubscribe(EventSubscriptions& subscriptions, http::HttpConnection& c) {
  if (CheckSubscriptionRequest(c) != SubscriptionRequest::Error) {
    if (!c.subscriptionId.empty() && subscriptions.RemoveSubscriber(c.subscriptionId) == 0) {
      PrepareEmpty(c, 200, "OK");
    } else {
      PrepareEmpty(c, 412, kPreconditionFailed);
    }
  }
  SendAndClose(c);
}

void RegisterEventRoutes(http::RouteTable& routes) { RegisterEventRoutes(routes, Subscriptions()); }

// The handlers stored in `routes` hold a reference to `subscriptions`, which must therefore live
// as long as the routes are used.
void RegisterEventRoutes(http::RouteTable& routes, EventSubscriptions& subscriptions) {
  auto subscribe = [&subscriptions](http::HttpConnection& c, std::string_view) { HandleSubscribe(subscriptions, c); };
  auto unsubscribe = [&subscriptions](http::HttpConnection& c, std::string_view) {
    HandleUnsubscribe(subscriptions, c);
  };
  for (const char* path : {"/evt/ContentDir", "/evt/ConnectionMgr", "/evt/X_MS_MediaReceiverRegistrar"}) {
    routes.Add(http::RouteMethod::Subscribe, http::PathMatch::Exact, path, subscribe);
    routes.Add(http::RouteMethod::Unsubscribe, http::PathMatch::Exact, path, unsubscribe);
  }
  // Catches the remaining paths under "/evt/", so a new subscription to an unknown service gets
  // the handler's 404. Renewing and unsubscribing go by SID and do not look at the path.
  routes.Add(http::RouteMethod::Subscribe, http::PathMatch::Prefix, "/evt/", subscribe);
  routes.Add(http::RouteMethod::Unsubscribe, http::PathMatch::Prefix, "/evt/", unsubscribe);
}

}  // namespace upnp
