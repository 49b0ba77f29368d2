// Test helpers for the updater: a local HTTP server on 127.0.0.1, a minisign
// key pair made with the real signing tool, ZIP archives made with libzip.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <spawn.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Declared here so run() can hand the spawned program this process's current environment,
// including any TMPDIR or other variable a helper has just set.
extern char** environ;

namespace updater_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters as they are, with no terminator, so bytes("MZ") has size 2.
inline Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Reads the whole file as binary; a file that cannot be opened yields an empty string, because
// nothing is inserted into the stream.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Truncates any existing file; Signer::sign uses this to place the bytes to be signed.
inline void write_bytes(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// sodium_base64_ENCODED_LEN counts the NUL that sodium_bin2base64 writes, so the buffer is one
// longer than the text: 3 input bytes give 4 characters plus the NUL, 5 in all, resized to 4.
inline std::string base64(std::string_view text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A private directory removed with its contents at the end.
struct TempDir {
  // Set only after mkdtemp succeeds, so the destructor only ever removes a directory this object
  // created.
  fs::path path;
  // mkdtemp rewrites the six X in the pattern in place and creates the directory, which is why the
  // pattern lives in a writable std::string.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    // Errors are swallowed so the destructor never throws, even during stack unwinding.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // Each directory has exactly one owner that removes it; a copy would remove it a second time.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Points the system's temporary directory (TMPDIR) at a private one for the
// object's life, so a test sees exactly what the updater leaves there.
struct PrivateTmp {
  // Declared first, so it is constructed before the constructor body passes its path to setenv,
  // and destroyed only after the destructor body has restored TMPDIR.
  TempDir dir;
  // Empty when TMPDIR was unset at construction, so the destructor unsets it rather than setting
  // it to an empty value.
  std::optional<std::string> previous;
  PrivateTmp() {
    if (const char* value = std::getenv("TMPDIR"))
      previous = value;
    ::setenv("TMPDIR", dir.path.c_str(), 1);
  }
  ~PrivateTmp() {
    if (previous) {
      ::setenv("TMPDIR", previous->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Names of what lies there.
  std::vector<std::string> entries() const {
    // Iteration order is unspecified; callers only test for emptiness or count the entries.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

// Runs a program and waits; true on exit code 0.
inline bool run(std::vector<std::string> argv) {
  // Points into argv, which this call received by value, so the pointers stay valid until the
  // spawn has copied them.
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  // The exec family requires a null pointer after the last argument.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to /dev/null, while its standard error stays inherited, so a
  // failing tool's diagnostics remain visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0]; a nonzero rc, for example when the program is not
  // installed, makes run return false.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return false;
  int status = 0;
  // A child killed by a signal fails the WIFEXITED test, so it counts as failure just like a
  // nonzero exit code.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A key pair of the real minisign tool.
class Signer {
 public:
  // -W leaves the secret key without a password, so later -S calls can sign without any prompt.
  Signer() {
    if (!run({"minisign", "-G", "-W", "-p", (dir_.path / "key.pub").string(), "-s",
              (dir_.path / "key.sec").string()}))
      throw std::runtime_error("minisign -G failed");
  }
  // base64 of the public-key file, as the configuration holds it.
  std::string public_key() const { return base64(read_text(dir_.path / "key.pub")); }

  // base64 of the signature file for `data`.
  std::string sign(const Bytes& data, const std::string& trusted_comment,
                   bool legacy = false) const {
    // Every call overwrites the same two files, so calls on one Signer must not overlap.
    const fs::path file = dir_.path / "package";
    const fs::path signature = dir_.path / "package.minisig";
    write_bytes(file, data);
    std::vector<std::string> argv = {
        "minisign", "-S",           "-s", (dir_.path / "key.sec").string(),
        "-m",       file.string(),  "-x", signature.string(),
        "-t",       trusted_comment};
    // Inserting at position 2 produces "minisign -S -l ...", which asks for a legacy,
    // non-prehashed signature.
    if (legacy)
      argv.insert(argv.begin() + 2, "-l");
    if (!run(argv))
      throw std::runtime_error("minisign -S failed");
    // The whole signature file is encoded, comment lines included.
    return base64(read_text(signature));
  }

 private:
  TempDir dir_;
};

// With symlink set, content becomes the link target and the entry is marked as a Unix symbolic
// link.
struct ZipEntry {
  std::string name;
  std::string content;
  bool symlink = false;
};

// The archive is written inside a temporary directory and read back into memory; the directory is
// removed when the function returns.
inline Bytes make_zip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const fs::path path = dir.path / "package.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive)
    throw std::runtime_error("zip_open failed");
  for (const auto& entry : entries) {
    // With freep 0, libzip neither copies nor frees the buffer and reads it only at zip_close,
    // which works because entries outlives that call.
    zip_source_t* source =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0)
      throw std::runtime_error("zip_file_add failed: " + entry.name);
    // The Unix mode occupies the high 16 bits of the external attributes; 0120777 is the
    // symbolic-link file type with permission bits 0777.
    if (entry.symlink)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(0120777) << 16);
  }
  if (zip_close(archive) != 0)
    throw std::runtime_error("zip_close failed");
  auto text = read_text(path);
  return bytes(text);
}

// One scripted answer of the local server.
struct Reply {
  // A status of 204 makes answer() send neither a Content-Length header nor the body unless drip
  // is set.
  int status = 200;
  std::string reason = "OK";
  std::string body = {};
  bool announce_length = true;  // false: the body ends with the connection
  bool silent = false;          // reads the request and never answers
  // Sends the head, then the body a byte at a time with this pause.
  std::chrono::milliseconds drip{0};
};

struct Request {
  std::string method;
  // Holds the query string exactly as received, for example "/latest.json?v=1.0.2&t=windows".
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

// An HTTP/1.1 server on 127.0.0.1 with a fixed reply per path, the query
// aside (404 for the rest); one connection at a time, closed after each answer.
class LocalServer {
 public:
  LocalServer() {
    // The address is zero-initialised, so its port is 0; the kernel picks a free port, which
    // getsockname then reads back.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("local server: bind failed");
    port_ = ntohs(address.sin_port);
    // Started last, once port_ is known, so serve() never runs on a half-built object.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener makes a blocked accept fail, which ends serve(); join still waits
  // for any connection that is currently being answered, for example a silent one.
  ~LocalServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Replaces any earlier reply for the same path; the key must not contain a query, because lookup
  // strips everything from '?' onwards.
  void reply(const std::string& path, Reply answer) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(answer);
  }
  // Called for every request, on the server's thread, before the answer.
  void on_request(std::function<void(const Request&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Returns a copy taken under the lock, so the test thread never races the server thread; each
  // call copies the list again.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time, so a dripping or silent reply delays every later client until
  // it has finished.
  void serve() {
    while (true) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0)
        return;
      answer(connection);
      ::close(connection);
    }
  }

  // Reads only up to the blank line that ends the head; any request body or further bytes are
  // ignored, and a client that closes early leaves no record at all.
  void answer(int connection) {
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0)
        return;
      head.append(chunk, static_cast<std::size_t>(got));
    }
    Request request;
    std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    // "GET /x?y HTTP/1.1" gives method "GET" and path "/x?y"; the version token is dropped.
    first >> request.method >> request.path;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Takes the value from the first non-space after the colon: "Accept: application/json" is
      // stored as "application/json". A repeated header keeps its last value.
      request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    // The reply used when no path matches.
    Reply reply{404, "Not Found", "missing"};
    std::function<void(const Request&)> hook;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the hook runs and before any answer, so silent or failed requests still
      // appear in requests().
      requests_.push_back(request);
      // "/latest.json?v=1.0.2" is looked up as "/latest.json".
      if (auto it = replies_.find(request.path.substr(0, request.path.find('?')));
          it != replies_.end())
        reply = it->second;
      // The hook is copied under the lock and run outside it, so it may call reply() or requests()
      // without deadlocking.
      hook = hook_;
    }
    if (hook)
      hook(request);
    if (reply.silent) {
      // Until the client gives up.
      while (::recv(connection, chunk, sizeof chunk, 0) > 0) {
      }
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    // Without Content-Length, the client can only find the end of the body when the connection
    // closes.
    if (reply.status != 204 && reply.announce_length)
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // Without drip, the head and body go out in one send; a 204 reply gets no body.
    if (reply.drip.count() == 0) {
      if (reply.status != 204)
        out += reply.body;
      send_all(connection, out);
      return;
    }
    if (!send_all(connection, out))
      return;
    // Each byte is preceded by one pause, so 10 bytes at 5 ms take at least 50 ms. This path sends
    // the body whatever the status.
    for (char c : reply.body) {
      std::this_thread::sleep_for(reply.drip);
      if (!send_all(connection, std::string_view(&c, 1)))
        return;
    }
  }

  // Loops because send may write only part of the data; MSG_NOSIGNAL makes a closed client return
  // an error instead of raising SIGPIPE.
  static bool send_all(int connection, std::string_view out) {
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t wrote = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0)
        return false;
      sent += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards replies_, requests_ and hook_, which the test thread and the server thread share; it is
  // mutable so that requests() const can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  std::function<void(const Request&)> hook_;
};

}  // namespace updater_test
