// The platform link at run time: the keeper of the connection, requests,
// heartbeat, commands, release notices and key rotation.
#include <nlohmann/json.hpp>

#include "base/gosafe.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "peerwire/keystore.h"
#include "peerwire/urls.h"
#include "peerwire/values.h"
#include "platformlink/pflink.h"

namespace zv::platformlink {

namespace {

long long runtimeInt(const Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  return 0;
}

// The JSON text of a value; an error for one that cannot be encoded (a
// text that is not UTF-8).
Result<std::string> marshal(const Json& v) {
  try {
    return v.dump();
  } catch (const std::exception& e) {
    return Status::invalidArgument(std::string("json: ") + e.what());
  }
}

}  // namespace

void pfCheckUpdate() {
  logLine("a new version of the program is available");
}

int pfLink::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

void pfLink::setOffline() {
  std::lock_guard lock(mu_);
  if (state_ == "online") state_ = "offline";
}

std::chrono::system_clock::time_point pfLink::clockNow() const {
  return now ? now() : std::chrono::system_clock::now();
}

void pfLink::Run(const CallContext& ctx) {
  finishRotation(ctx);
  std::shared_ptr<pfLink> self = shared_from_this();
  goSafe("platform-heartbeat", [self, ctx] { self->heartbeatLoop(ctx); });
  while (!device()) {
    if (!peerwire::sleepCtx(ctx, std::chrono::seconds(1))) return;
    reloadDevice();
  }
  peerwire::Link* l = link();
  if (l == nullptr) return;
  l->Run(
      ctx, [self] { return self->want(); }, [self, ctx] { return self->dial(ctx); },
      [self](const Status& err, int n) { return self->onDialFailure(err, n); },
      [self] { self->setOffline(); }, nullptr);
}

std::chrono::nanoseconds pfLink::onDialFailure(const Status& err, int attempt) {
  setErr(err);
  setOffline();
  if (!peerwire::IsAuthError(err)) return peerwire::Delay(attempt);
  bool revokedNow = false;
  {
    std::lock_guard lock(mu_);
    ++refused_;
    if (refused_ > 2 && (state_ == "offline" || state_ == "online")) {
      state_ = "revoked";
      revokedNow = true;
    }
  }
  if (revokedNow) logLine("this PC was removed from its organisation: pair it again");
  return refusalWait ? refusalWait(attempt) : peerwire::BackoffAt(attempt);
}

Result<peerwire::Dial> pfLink::dial(const CallContext& ctx) {
  peerwire::Dial d;
  d.Program = "zorvane";
  d.Version = version_;
  std::string ns;
  {
    std::lock_guard lock(mu_);
    if (!dev_ || !api_) return Status::invalidArgument("not paired");
    d.ID = dev_->DeviceID;
    d.key = api_->key();
    ns = dev_->NS;
  }
  d.Prefix = prefix();
  std::weak_ptr<pfLink> w = weak_from_this();
  d.Subs.push_back({"cmd", false, [w, ctx](const peerwire::Msg& m) {
                      std::shared_ptr<pfLink> s = w.lock();
                      if (!s) return;
                      std::string data = m.data;
                      goSafe("platform-cmd", [s, ctx, data] { s->onCmd(ctx, data); });
                    }});
  d.Subs.push_back({"ev", false, [w](const peerwire::Msg& m) {
                      if (std::shared_ptr<pfLink> s = w.lock()) s->onEv(m.data);
                    }});
  d.Subs.push_back({"jobs", false, [](const peerwire::Msg&) {}});
  d.Subs.push_back({peerwire::ReleaseSubject(ns), true, [w](const peerwire::Msg& m) {
                      if (std::shared_ptr<pfLink> s = w.lock()) s->onRelease(m.data);
                    }});
  d.OnUp = [w](const std::string&) {
    std::shared_ptr<pfLink> s = w.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu_);
      s->refused_ = 0;
      s->state_ = "online";
      s->lastErr_.clear();
    }
    s->kick();
    if (s->onUp) goSafe("platform-up", s->onUp);
  };
  d.OnDown = [w](const Status&) {
    if (std::shared_ptr<pfLink> s = w.lock()) s->setOffline();
  };
  d.OnError = [](const Status& err) { logLine("nats: " + err.message()); };
  return d;
}

Status pfLink::pfReply(const std::string& op, std::string_view reply, Json* target,
                       pfError* refusal) {
  Json j = Json::parse(reply, nullptr, false);
  const Status bad = Status::invalidArgument(op + ": bad reply");
  if (!j.is_object()) return bad;
  auto ok = j.find("ok");
  auto error = j.find("error");
  if (ok == j.end() || !ok->is_boolean() || error == j.end() || !error->is_string()) return bad;
  if (ok->get<bool>()) {
    if (target == nullptr) return Status::ok();
    Result<Json> decoded = peerwire::Decode(reply);
    if (!decoded.isOk()) return decoded.status();
    *target = std::move(*decoded);
    return Status::ok();
  }
  pfError e{op, error->get<std::string>()};
  if (e.Code.empty()) e.Code = "failed";
  if (refusal != nullptr) *refusal = e;
  return Status::error(e.text());
}

Status pfLink::request(const CallContext& ctx, const std::string& op, const Json* args,
                       Json* target, pfError* refusal) {
  peerwire::Link* l = link();
  if (l == nullptr) return peerwire::ErrNotConnected();
  Result<std::string> body = marshal(args != nullptr ? *args : Json::object());
  if (!body.isOk()) return body.status();
  Result<std::string> reply = l->RequestRaw(ctx, "req." + op, *body);
  if (!reply.isOk()) return reply.status();
  return pfReply(op, *reply, target, refusal);
}

void pfLink::kick() {
  {
    std::lock_guard lock(kickMu_);
    kicked_ = true;
  }
  kickCv_.notify_all();
}

void pfLink::personsChanged() {
  if (onPerson) goSafe("platform-persons", onPerson);
}

void pfLink::heartbeatLoop(const CallContext& ctx) {
  while (!ctx.done()) {
    if (State() == "online") heartbeat(ctx);
    std::unique_lock lock(kickMu_);
    kickCv_.wait_for(lock, ctx.stop, hbEvery, [this] { return kicked_; });
    kicked_ = false;
  }
}

Json pfLink::heartbeatMessage() const {
  Json j;
  j["arch"] = buildArch();
  j["os"] = buildOS();
  Json persons = Json::array();
  for (const pfToken& t : persons_.tokens()) {
    Json p;
    p["account_id"] = t.AccountID;
    p["token"] = t.Token;
    persons.push_back(std::move(p));
  }
  j["persons"] = std::move(persons);
  Json projectIDs = Json::array();
  for (const std::string& id : projects())
    projectIDs.push_back(id);
  j["projects"] = std::move(projectIDs);
  j["ts"] = formatRFC3339(std::chrono::system_clock::now());
  j["uptime_s"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - started_)
          .count();
  j["version"] = version_;
  return j;
}

void pfLink::heartbeat(const CallContext& ctx) {
  peerwire::Link* l = link();
  if (l == nullptr) return;
  Result<std::string> body = marshal(heartbeatMessage());
  if (!body.isOk()) {
    setErr(body.status());
    return;
  }
  Result<std::string> raw = l->RequestRaw(ctx, "hb", *body);
  if (!raw.isOk()) {
    setErr(raw.status());
    return;
  }
  Json reply;
  Status st = pfReply("hb", *raw, &reply);
  if (!st.isOk()) {
    setErr(st);
    return;
  }
  bool changed = false;
  auto list = reply.find("persons");
  if (list != reply.end() && list->is_array()) {
    for (const Json& p : *list) {
      if (!p.is_object()) continue;
      auto valid = p.find("valid");
      if (valid == p.end() || !valid->is_boolean()) continue;
      long long id = runtimeInt(p, "account_id");
      if (!valid->get<bool>() && persons_.get(id)) changed = true;
      persons_.update(id, valid->get<bool>(), jsonText(p, "token"));
    }
  }
  ignoreError(persons_.save(), "kept in memory for this run; the next heartbeat saves again");
  if (changed) personsChanged();
}

void pfLink::onCmd(const CallContext& ctx, std::string_view msg) {
  Json j = Json::parse(msg, nullptr, false);
  if (!j.is_object()) return;
  auto c = j.find("cmd");
  if (c == j.end() || !c->is_string()) return;
  auto t = j.find("team_id");
  if (t != j.end() && !t->is_string()) return;
  const std::string cmd = c->get<std::string>();
  if (cmd == "halt") {
    setState("halted");
    if (peerwire::Link* l = link()) l->Close();
    logLine("the organisation of this PC was deleted: the link to the cloud stops");
  } else if (cmd == "sync") {
    kick();
  } else if (cmd == "update") {
    pfCheckUpdate();
  } else if (cmd == "rotate_key") {
    Status st = RotateKey(ctx);
    if (!st.isOk()) logLine("key rotation failed, the current key stays: " + st.message());
  } else if (cmd == "team_changed") {
    if (onTeams) onTeams(jsonText(j, "team_id"));
  }
}

void pfLink::onRelease(std::string_view msg) {
  Result<peerwire::Release> r = peerwire::ParseRelease(msg);
  if (!r.isOk()) return;
  if (!r->For("daemon", "public", version_)) return;
  logLine("release " + r->Version + " announced");
  pfCheckUpdate();
}

Status pfLink::RotateKey(const CallContext& ctx) {
  std::lock_guard rot(rotMu_);
  std::optional<pfDevice> d = device();
  if (!d) return Status::error("not paired");
  peerwire::Store s = store();
  Result<peerwire::Key> next = s.NewPending();
  if (!next.isOk()) return next.status();
  Result<std::string> proof = next->RotationProof(peerwire::kRotationLabel, d->DeviceID);
  if (!proof.isOk()) {
    s.DropPending();
    return proof.status();
  }
  Json req;
  req["nkey"] = next->Public();
  req["proof"] = *proof;
  Json reply;
  std::shared_ptr<peerwire::Client> c = api();
  if (!c) {
    s.DropPending();
    return Status::error("not paired");
  }
  peerwire::CallResult r = c->JSON(ctx, "POST", "/api/devices/agent/rotate", &req, &reply);
  auto accepted = reply.is_object() ? reply.find("ok") : reply.end();
  bool ok = r.ok() && reply.is_object() && accepted != reply.end() && accepted->is_boolean() &&
            accepted->get<bool>();
  if (ok) return promote(*next);
  s.DropPending();
  if (!r.ok()) return r.err;
  return Status::error("rotation refused");
}

Status pfLink::promote(const peerwire::Key& k) {
  Status st = store().Promote();
  if (!st.isOk()) return st;
  if (std::shared_ptr<peerwire::Client> c = api()) c->SetKey(k);
  if (peerwire::Link* l = link()) l->Close();
  logLine("device key rotated: " + k.Fingerprint());
  return Status::ok();
}

void pfLink::finishRotation(const CallContext& ctx) {
  peerwire::Store s = store();
  Result<peerwire::Key> pending = s.LoadPending();
  if (!pending.isOk()) {
    if (!pending.isNotFound()) s.DropPending();
    return;
  }
  std::optional<pfDevice> d = device();
  if (!d) {
    s.DropPending();
    return;
  }
  Result<peerwire::Dial> dd = dial(ctx);
  if (!dd.isOk()) return;
  dd->key = *pending;
  dd->Subs.clear();
  dd->OnUp = nullptr;
  dd->OnDown = nullptr;
  peerwire::Link test(d->RTURLs);
  Status st = test.Connect(nullptr, *dd);
  if (st.isOk()) {
    test.Close();
    ignoreError(promote(*pending), "the pending key stays for the next start");
  } else if (peerwire::IsAuthError(st)) {
    s.DropPending();
  }
}

}  // namespace zv::platformlink
