#include "tests/support/https/https_server.h"

#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"

namespace vandril::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStartDeadline = std::chrono::seconds(20);

// mkdtemp fills in the X's in place, so the template must be a writable string. Failure gives an
// empty string, which callers test for.
std::string MakeTempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    return "";
  }
  return tmpl;
}

// An empty name means no folder was made. The error_code overload keeps a failed removal from
// throwing, as this runs in destructors.
void RemoveDir(const std::string& dir) {
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// The script's command line with `args`.
std::vector<std::string> ScriptArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPython, VANDRIL_HTTPS_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Ties the certificate folder to the lifetime of the object; a failure is kept in `certs.err`,
// since a constructor returns nothing.
struct CertDir {
  TestCerts certs;
  CertDir() {
    certs.dir = MakeTempDir("vdl-certs");
    if (certs.dir.empty()) {
      certs.err = Error::New("cannot make a temporary folder");
      return;
    }
    certs.ca_file = certs.dir + "/ca.pem";
    certs.other_ca_file = certs.dir + "/other-ca.pem";
    certs.cert_file = certs.dir + "/server.pem";
    certs.key_file = certs.dir + "/server.key";
    proc::RunResult run =
        proc::Run(ScriptArgv({"certs", certs.dir}), proc::Stream::kDiscard, proc::Stream::kCapture);
    if (run.err) {
      certs.err = Error::New("making certificates failed: " + run.err.text() + " " + run.err_text);
    }
  }
  ~CertDir() { RemoveDir(certs.dir); }
};

}  // namespace

const TestCerts& Certs() {
  // Built on the first call and destroyed at normal exit. A failure is kept too: later calls
  // return the same error without another attempt.
  static CertDir dir;
  return dir.certs;
}

std::string ReadFileForTest(const std::string& path) {
  Result<std::string> content = fs::ReadFile(path);
  return content.ok() ? std::move(*content) : std::string();
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because strncasecmp looks at k.size() characters only: without
    // that, "Host" would match a search for "Host-Id".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
      return v;
    }
  }
  return std::nullopt;
}

ScriptProcess::~ScriptProcess() {
  if (child_.valid()) {
    // Kill and reap come before the folder is removed, so the process cannot write into it during
    // the removal.
    static_cast<void>(child_.Signal(SIGKILL));
    static_cast<void>(child_.Wait());
  }
  RemoveDir(dir_);
}

Error ScriptProcess::MakeDir() {
  dir_ = MakeTempDir("vdl-https");
  return dir_.empty() ? Error::New("cannot make a temporary folder") : Error();
}

Error ScriptProcess::Start(const std::vector<std::string>& args) {
  std::vector<std::string> full = args;
  full.insert(full.end(), {"--port-file", dir_ + "/port"});
  Result<proc::Child> child = proc::Start(kPython, ScriptArgv(full));
  if (!child.ok()) {
    return child.error();
  }
  child_ = *child;
  // A steady clock keeps the limit unaffected by changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFileForTest(dir_ + "/port");
    int port = 0;
    // A missing or empty file means the script is not ready yet. Parsing stops at the first
    // non-digit, so "40123\n" gives 40123.
    if (!text.empty() &&
        std::from_chars(text.data(), text.data() + text.size(), port).ec == std::errc()) {
      port_ = port;
      return {};
    }
    int status = 0;
    // WNOHANG returns 0 while the child runs and its pid once it has ended, which also reaps it.
    // The handle is then dropped so that the destructor does not signal a pid that may belong to
    // another process.
    if (waitpid(child_.pid(), &status, WNOHANG) == child_.pid()) {
      child_ = proc::Child();
      return Error::New("https_server.py ended before it listened");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is still held here, so the destructor kills it.
  return Error::New("https_server.py did not report its port in time");
}

Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const std::string& routes_json,
                                                        bool plain) {
  const TestCerts& certs = Certs();
  if (certs.err) {
    return certs.err;
  }
  auto server = std::unique_ptr<HttpsServer>(new HttpsServer());
  if (Error err = server->proc_.MakeDir()) {
    return err;
  }
  // Written before the process starts, so the routes file is in place when the script is given its
  // path. On any later error, destroying `server` cleans up process and folder.
  server->SetRoutes(routes_json);
  server->plain_ = plain;
  std::vector<std::string> args = {"serve",          "--cert",   certs.cert_file,      "--key",
                                   certs.key_file,   "--routes", server->RoutesPath(), "--log",
                                   server->LogPath()};
  if (plain) {
    args.push_back("--plain");
  }
  Error err = server->proc_.Start(args);
  if (err) {
    return err;
  }
  return server;
}

std::string HttpsServer::Url(std::string_view host, std::string_view path) const {
  return (plain_ ? "http://" : "https://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(path);
}

void HttpsServer::SetRoutes(const std::string& routes_json) {
  // Replaced atomically, so the server never reads half a file.
  static_cast<void>(fs::WriteFileAtomic(RoutesPath(), routes_json, fs::Durability::kNoSync));
}

std::vector<RecordedRequest> HttpsServer::Requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream lines(ReadFileForTest(LogPath()));
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a line that is not valid JSON, such as one only partly written, comes
    // back as discarded and is skipped.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      continue;
    }
    RecordedRequest r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.query = j.value("query", "");
    r.target = j.value("target", "");
    // `alpn` stays unset when the field is absent or null.
    if (j.contains("alpn") && j["alpn"].is_string()) {
      r.alpn = j["alpn"].get<std::string>();
    }
    // Each header is a [name, value] pair; the vector keeps order and repeated names.
    for (const auto& h : j["headers"]) {
      r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(Mode mode) {
  auto proxy = std::unique_ptr<ConnectProxy>(new ConnectProxy());
  if (Error err = proxy->proc_.MakeDir()) {
    return err;
  }
  std::vector<std::string> args = {"proxy", "--log", proxy->proc_.dir() + "/connect.log"};
  if (mode != Mode::kTunnel) {
    args.push_back(mode == Mode::kRefuse ? "--refuse" : "--flood");
  }
  if (Error err = proxy->proc_.Start(args)) {
    return err;
  }
  return proxy;
}

Result<std::unique_ptr<TlsFlood>> TlsFlood::Start() {
  auto peer = std::unique_ptr<TlsFlood>(new TlsFlood());
  if (Error err = peer->proc_.MakeDir()) {
    return err;
  }
  if (Error err = peer->proc_.Start({"flood"})) {
    return err;
  }
  return peer;
}

std::string TlsFlood::Url(std::string_view path) const {
  return "https://localhost:" + std::to_string(proc_.port()) + std::string(path);
}

std::string ConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> ConnectProxy::Targets() const {
  std::vector<std::string> out;
  // An unreadable log reads as empty text and so gives no targets.
  std::istringstream lines(ReadFileForTest(proc_.dir() + "/connect.log"));
  for (std::string line; std::getline(lines, line);) {
    out.push_back(line);
  }
  return out;
}

}  // namespace vandril::testing
