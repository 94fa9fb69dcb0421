#pragma once
// Test helpers around https_server.py: a throw-away CA and server certificate,
// a programmable HTTPS server on 127.0.0.1 and a CONNECT proxy on 127.0.0.1.
// Each helper starts its own process and kills it by pid when destroyed.

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace vandril::testing {

/// Certificates made once per process (removed at exit). The server certificate
/// names localhost, sub.localhost and 127.0.0.1 and is signed by `ca_file`;
/// `other_ca_file` is a CA that signed nothing the server shows.
struct TestCerts {
  std::string dir, ca_file, other_ca_file, cert_file, key_file;
  Error err;
};
/// The process's certificates, made on first use with the openssl tool.
const TestCerts& Certs();

/// One request as the server saw it.
struct RecordedRequest {
  std::string method, path, query, target;
  std::optional<std::string> alpn;  // the protocol agreed in the TLS handshake
  std::vector<std::pair<std::string, std::string>> headers;  // wire order
  /// The first value of the field `name` (letter case ignored), if present.
  std::optional<std::string> Header(std::string_view name) const;
};

/// A running helper process with its own temporary folder.
class ScriptProcess {
 public:
  ScriptProcess() = default;
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;
  /// Kills the process by pid, reaps it and removes its folder.
  ~ScriptProcess();

  /// Makes the process's temporary folder; call before Start.
  Error MakeDir();
  /// Starts https_server.py with `args`, then waits (bounded) for its port file.
  Error Start(const std::vector<std::string>& args);
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  proc::Child child_;
  int port_ = 0;
  std::string dir_;
};

/// The HTTPS server; routes are the JSON object described in https_server.py.
class HttpsServer {
 public:
  /// Starts a server serving `routes_json`; an error when it cannot start. With
  /// `plain` it speaks HTTP without TLS.
  static Result<std::unique_ptr<HttpsServer>> Start(const std::string& routes_json,
                                                    bool plain = false);

  int port() const { return proc_.port(); }
  /// "https://HOST:PORT" + path ("http://" for a plain server).
  std::string Url(std::string_view host, std::string_view path) const;
  /// Replaces the routes; the next request reads them.
  void SetRoutes(const std::string& routes_json);
  /// Every request recorded so far, in order.
  std::vector<RecordedRequest> Requests() const;
  /// The path of the request log (one JSON line per request).
  std::string LogPath() const { return proc_.dir() + "/requests.log"; }

 private:
  std::string RoutesPath() const { return proc_.dir() + "/routes.json"; }
  bool plain_ = false;
  ScriptProcess proc_;
};

/// A CONNECT proxy that tunnels to loopback only.
class ConnectProxy {
 public:
  enum class Mode {
    kTunnel,
    kRefuse,  // answers every CONNECT with 407 and a body without end
    kFlood,   // answers 200, then keeps the TLS handshake busy as TlsFlood does
  };
  static Result<std::unique_ptr<ConnectProxy>> Start(Mode mode = Mode::kTunnel);

  int port() const { return proc_.port(); }
  /// "http://127.0.0.1:PORT", the form HTTPS_PROXY takes.
  std::string Url() const;
  /// The "host:port" target of every CONNECT so far, in order.
  std::vector<std::string> Targets() const;

 private:
  ScriptProcess proc_;
};

/// A TLS peer on 127.0.0.1 that answers the client's first record with handshake
/// records of HelloRequest messages without end: a client in a handshake skips
/// them, so only a hard deadline ends its read.
class TlsFlood {
 public:
  static Result<std::unique_ptr<TlsFlood>> Start();
  /// "https://localhost:PORT" + path.
  std::string Url(std::string_view path) const;

 private:
  ScriptProcess proc_;
};

/// Sets (or with nullopt unsets) an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) {
      old_ = old;
    }
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// The whole content of a file, empty when it cannot be read.
std::string ReadFileForTest(const std::string& path);

}  // namespace vandril::testing
