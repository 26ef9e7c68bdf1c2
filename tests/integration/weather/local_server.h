#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::test {

// One request as the server saw it.
struct SeenRequest {
  std::string path;
  std::string target;  // path and raw query
  std::string user_agent;
};

// A gate that handlers wait at until the test opens it (or the server stops).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(_mutex);
      _open = true;
    }
    _cond.notify_all();
  }
  // Waits until open; false after the time-out.
  bool wait(double timeout_seconds) {
    std::unique_lock lock(_mutex);
    return _cond.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                          [this] { return _open; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cond;
  bool _open = false;
};

// An HTTP or HTTPS server on 127.0.0.1 and a free port, run on a thread of its own.
class LocalServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LocalServer() : _server(std::make_unique<httplib::Server>()) { start(); }
  LocalServer(const std::string& cert_file, const std::string& key_file)
      : _server(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
        _scheme("https") {
    start();
  }
  ~LocalServer() {
    _release.open();
    _server->stop();
    if (_thread.joinable()) {
      _thread.join();
    }
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  bool ok() const { return _port > 0; }
  int port() const { return _port; }
  std::string base_url() const { return _scheme + "://127.0.0.1:" + std::to_string(_port); }

  // Answers GET path with the handler; every request is recorded first. Routes may be added
  // while the server runs.
  void route(const std::string& path, Handler handler) {
    std::lock_guard lock(_mutex);
    _routes[path] = std::make_shared<Handler>(std::move(handler));
  }

  void route_text(const std::string& path, std::string body, int status = 200) {
    route(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  std::vector<SeenRequest> seen(const std::string& path = "") const {
    std::lock_guard lock(_mutex);
    std::vector<SeenRequest> found;
    for (const SeenRequest& request : _seen) {
      if (path.empty() || request.path == path) {
        found.push_back(request);
      }
    }
    return found;
  }

  // Waits until at least count requests for the path have arrived.
  bool wait_for_requests(const std::string& path, std::size_t count, double timeout_seconds = 10) {
    std::unique_lock lock(_mutex);
    return _seen_changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
      std::size_t n = 0;
      for (const SeenRequest& request : _seen) {
        n += request.path == path ? 1 : 0;
      }
      return n >= count;
    });
  }

  // Handlers that stall wait here; the destructor opens it so the server can stop.
  Gate& release_gate() { return _release; }

 private:
  void start() {
    if (!_server->is_valid()) {
      return;
    }
    // One catch-all route, set before the server thread starts; it dispatches by path.
    _server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::shared_ptr<Handler> handler;
      {
        std::lock_guard lock(_mutex);
        _seen.push_back({req.path, req.target, req.get_header_value("User-Agent")});
        const auto found = _routes.find(req.path);
        if (found != _routes.end()) {
          handler = found->second;
        }
      }
      _seen_changed.notify_all();
      if (handler) {
        (*handler)(req, res);
      } else {
        res.status = 404;
      }
    });
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0) {
      return;
    }
    _thread = std::thread([this] { _server->listen_after_bind(); });
    for (int i = 0; i < 500 && !_server->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::unique_ptr<httplib::Server> _server;
  std::string _scheme = "http";
  int _port = 0;
  std::thread _thread;
  mutable std::mutex _mutex;
  std::condition_variable _seen_changed;
  std::vector<SeenRequest> _seen;
  std::map<std::string, std::shared_ptr<Handler>> _routes;
  Gate _release;
};

// A self-signed certificate and key made with the openssl tool.
struct TestCertificate {
  std::string cert_file;
  std::string key_file;
  bool ok = false;
};

inline TestCertificate make_certificate(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& subject_alt_names) {
  TestCertificate cert;
  cert.cert_file = (dir / (name + "-cert.pem")).string();
  cert.key_file = (dir / (name + "-key.pem")).string();
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -addext " +
      "subjectAltName=" + subject_alt_names + " -keyout '" + cert.key_file + "' -out '" +
      cert.cert_file + "' >/dev/null 2>&1";
  cert.ok = std::system(command.c_str()) == 0 && std::filesystem::exists(cert.cert_file);
  return cert;
}

}  // namespace pelorin::test
