/*
 * Drives the request helper over real HTTP against a Python stub on loopback that signs its
 * answers with a key made at its start. The fixture starts the stub, learns its port, public key
 * and process id from a JSON file and builds the ServiceTarget from them, which the tests pass to
 * the explicit-target functions. One test covers signed answers, refusals and a target without an
 * address; the other sends the request through a local tinyproxy named in the environment.
 * TearDown signals both processes and removes the folder.
 */
#include "base/servicerequest.h"
#include "base/testing/poll.h"
#include "platform/testing/require.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace zv {
namespace {

// A stand-in for the account service on loopback, signing with its own key
// through python3-cryptography. It echoes what it received inside a signed
// payload that repeats the request's nonce.
constexpr const char* kStub = R"PY(
import base64, json, os, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
k = Ed25519PrivateKey.generate()
pub = k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode()
        nonce = self.headers.get("X-Nonce", "")
        if self.path == "/forbidden":
            out, code = b"nope", 403
        else:
            payload = json.dumps({"nonce": "old" if self.path == "/replay" else nonce,
                "method": self.command, "path": self.path, "body": body,
                "user": self.headers.get("X-User-ID"), "ctype": self.headers.get("Content-Type"),
                "via": self.headers.get("Via", "")}).encode()
            signed = b"other bytes" if self.path == "/badsig" else payload
            sig = base64.b64encode(k.sign(signed)).decode()
            out, code = json.dumps({"data": payload.decode(), "sig": sig}).encode(), 200
        self.send_response(code)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = answer
s = ThreadingHTTPServer(("127.0.0.1", 0), H)
tmp = sys.argv[1] + ".tmp"
with open(tmp, "w") as f:
    json.dump({"pub": pub, "port": s.server_address[1], "pid": os.getpid()}, f)
os.rename(tmp, sys.argv[1])
s.serve_forever()
)PY";

// Polls up to 40 seconds for the stub's JSON file and parses it without exceptions. The stub
// writes a temporary name and renames it, so a file that opens is already complete. A timeout
// leaves a null value and bad JSON a discarded one; neither is an object, which is what SetUp
// checks.
nlohmann::json waitForFile(const std::string& path) {
  nlohmann::json got;
  // python3 starts slowly under load
  zv::testing::pollUntil(
      [&] {
        std::ifstream in(path);
        if (!in) return false;
        std::stringstream ss;
        ss << in.rdbuf();
        got = nlohmann::json::parse(ss.str(), nullptr, false);
        return true;
      },
      std::chrono::seconds(40), std::chrono::milliseconds(25));
  return got;
}

class ServiceRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    dir_ = ::testing::TempDir() + "/svcreq-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/stub.py") << kStub;
    // The shell puts the stub in the background and returns at once, so a zero below says nothing
    // about whether Python started; the wait for stub.json decides that.
    std::string cmd = "python3 " + dir_ + "/stub.py " + dir_ + "/stub.json >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    nlohmann::json s = waitForFile(dir_ + "/stub.json");
    ASSERT_TRUE(s.is_object()) << "the python3 stub did not start";
    pid_ = s["pid"];
    target_.baseURL = "http://127.0.0.1:" + std::to_string(s["port"].get<int>());
    target_.publicKeyHex = s["pub"];
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
  }
  void TearDown() override {
    // The ids start at 0 and stay there when a start failed. The guard matters because kill with 0
    // would signal this test's whole process group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (proxyPid_ > 0) ::kill(proxyPid_, SIGTERM);
    ::unsetenv("http_proxy");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  pid_t pid_ = 0, proxyPid_ = 0;
  ServiceTarget target_;
};

TEST_F(ServiceRequest, SignedAnswersRefusalsAndTheShippedBuild) {
  Result<ServiceReply> r =
      licenseRequestFullAt(target_, "POST", "/config?x=1", R"({"config":"{}"})");
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->rejection.isOk());
  nlohmann::json a = nlohmann::json::parse(r->answer);
  EXPECT_EQ(a["method"], "POST");
  EXPECT_EQ(a["path"], "/config?x=1");
  EXPECT_EQ(a["body"], R"({"config":"{}"})");
  EXPECT_EQ(a["user"], "0");
  EXPECT_EQ(a["ctype"], "application/json");
  // The stub copied the nonce from the X-Nonce header, so this is the length of the nonce really
  // sent.
  EXPECT_EQ(a["nonce"].get<std::string>().size(), 32u);

  struct Case {
    const char* path;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"/forbidden", "HTTP 403: nope"},
           {"/badsig", "config response rejected: signature verification failed — fake server"},
           {"/replay", "config response rejected: nonce mismatch — replayed response"},
       }) {
    EXPECT_EQ(licenseRequestAt(target_, "GET", c.path, std::nullopt).message(), c.want) << c.path;
  }
  // A reply under another key is a rejection, never an answer.
  ServiceTarget other = target_;
  other.publicKeyHex = std::string(64, 'a');
  Result<ServiceReply> rej = licenseRequestFullAt(other, "GET", "/config", std::nullopt);
  // The transport worked, so the outer result is ok and the failed check shows up in rejection
  // alone.
  ASSERT_TRUE(rej.isOk());
  EXPECT_FALSE(rej->rejection.isOk());
  EXPECT_TRUE(rej->answer.empty());

  // No address: nothing is sent, the fixed error names the call.
  Result<std::string> none = licenseRequestAt(ServiceTarget{}, "GET", "/config", std::nullopt);
  EXPECT_EQ(none.message(), "GET /config: " + std::string(kNotOnNewCloud));
  // In a build that has an address this call would go out to the real service, so it is made only
  // when the address is empty.
  if (buildServiceTarget().baseURL.empty()) {
    EXPECT_EQ(licenseRequest("POST", "/feedback", "{}").message(),
              "POST /feedback: " + std::string(kNotOnNewCloud));
  }
  // A closed port is an error, not an answer.
  ServiceTarget closed = target_;
  closed.baseURL = "http://127.0.0.1:1";
  EXPECT_FALSE(licenseRequestFullAt(closed, "GET", "/config", std::nullopt).isOk());
}

TEST_F(ServiceRequest, ProxyFromTheEnvironment) {
  if (std::system("command -v tinyproxy >/dev/null 2>&1") != 0)
    ZV_SKIP_MISSING("tinyproxy") << "no tinyproxy";
  // Find a free port by binding the stub's neighbour range through python.
  std::string conf = dir_ + "/tinyproxy.conf";
  std::string portFile = dir_ + "/pport";
  // Binding port 0 lets the system choose a free port; the socket closes when Python exits, which
  // leaves the number for tinyproxy to bind.
  std::string pick =
      "python3 -c \"import socket;s=socket.socket();s.bind(('127.0.0.1',0));"
      "print(s.getsockname()[1])\" > " +
      portFile;
  ASSERT_EQ(std::system(pick.c_str()), 0);
  int port = 0;
  std::ifstream(portFile) >> port;
  ASSERT_GT(port, 0);
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                      << "Timeout 30\nPidFile \"" << dir_ << "/tinyproxy.pid\"\n";
  // The shell writes $!, the id of the background tinyproxy, to ppid, so that TearDown has a
  // process to stop.
  std::string cmd = "tinyproxy -d -c " + conf + " >/dev/null 2>&1 & echo $! > " + dir_ + "/ppid";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream(dir_ + "/ppid") >> proxyPid_;
  // An exclusion list in no_proxy could send a loopback request past the proxy, so both spellings
  // are cleared when the proxy is set.
  std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Result<ServiceReply> r = errorStatus("not tried");
  zv::testing::pollUntil(  // until the proxy listens
      [&] {
        r = licenseRequestFullAt(target_, "GET", "/config", std::nullopt);
        // Only the transport is retried: a reply that fails its signature check ends the loop too
        // and is caught by the rejection check below.
        return r.isOk();
      },
      std::chrono::seconds(3), std::chrono::milliseconds(30));
  ASSERT_TRUE(r.isOk()) << r.message();
  ASSERT_TRUE(r->rejection.isOk()) << r->rejection.message();
  // tinyproxy adds a Via header and the stub repeats it in the signed payload, so finding the name
  // there proves that the request did not go direct.
  EXPECT_NE(nlohmann::json::parse(r->answer)["via"].get<std::string>().find("tinyproxy"),
            std::string::npos);
}

}  // namespace
}  // namespace zv
