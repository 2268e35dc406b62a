#include "integrations/uplinker.hpp"
#include "integrations/uplinker_parts.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/error.hpp"
#include "support/os.hpp"
#include "support/os_parts.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "support/yaml.hpp"
#include "testkit/suite_project.hpp"

namespace velkin::uplinker {
namespace {

namespace fs = std::filesystem;

// YAML typing applies to the test data as it does to a contract: in "{X-A: 1, X-B: true, X-N:
// null}" the values arrive as a number, a boolean and null, not as texts.
Json Y(const std::string& yaml) { return yaml_safe_load(yaml); }

// One request as the fake read it. header_lines leaves out the request line and keeps duplicates
// in order of arrival, which the header merge test counts.
struct Request {
  std::string method, target, body;
  std::vector<std::string> header_lines;
  // Value of the first header of that name. The caller passes the name in lower case, since only
  // the received line is lowered. "<absent>" tells a missing header from one sent with an empty
  // value.
  std::string header(const std::string& lower_name) const {
    for (const std::string& l : header_lines) {
      std::string low;
      // The cast to unsigned char is needed because std::tolower is undefined for the negative
      // values that non-ASCII bytes have where char is signed.
      for (char c : l) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A prefix test: the colon belongs to it, so that "x-a" does not match a line starting
      // "x-auth:". The value is then cut from the original line, which keeps its letter case.
      if (low.rfind(lower_name + ":", 0) == 0) {
        std::string v = l.substr(lower_name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
    }
    return "<absent>";
  }
};

// What the fake answers: a whole response with `body`, or, with `stream`
// set, whatever `stream` writes (through a sender that says false once the
// client is gone).
struct Reply {
  using Sender = std::function<bool(std::string_view)>;
  // Status and body are ignored when `stream` is set, because the stream then writes its own
  // status line and headers.
  int status;
  std::string body;
  std::function<void(const Sender&)> stream = nullptr;
};

#ifdef _WIN32
using Socket = SOCKET;
constexpr int SHUT_BOTH = SD_BOTH;
// Winsock raises no SIGPIPE, so send needs no flag there.
constexpr int NO_SIGPIPE = 0;
void close_socket(Socket s) { ::closesocket(s); }
// SOCKET is an unsigned type, so the ">= 0" test of the other branch would hold for an invalid
// socket too.
bool valid_socket(Socket s) { return s != INVALID_SOCKET; }
// Winsock is started once for the program's life.
[[maybe_unused]] const bool WINSOCK_STARTED = [] {
  WSADATA wsa;
  return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
}();
#else
using Socket = int;
constexpr int SHUT_BOTH = SHUT_RDWR;
// Without this flag, writing to a client that has already hung up would end the whole test process
// by SIGPIPE instead of making send fail.
constexpr int NO_SIGPIPE = MSG_NOSIGNAL;
void close_socket(Socket s) { ::close(s); }
bool valid_socket(Socket s) { return s >= 0; }
#endif

// A one-connection-at-a-time HTTP server on 127.0.0.1 that answers through
// `handler` and keeps every request it saw.
class LocalServer {
 public:
  // Binds and listens before the thread starts, so base() is valid as soon as the constructor
  // returns and an early connection waits in the backlog until it is accepted.
  explicit LocalServer(std::function<Reply(const Request&)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so servers of tests running side by side do not
    // collide; getsockname below reads back which one it was.
    addr.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = static_cast<socklen_t>(sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is set first, then the listening socket is shut down and closed to
  // end a blocked accept, then the thread is joined. The join comes before the members are
  // destroyed, because serve() still uses the handler, the mutex and the list.
  ~LocalServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_BOTH);
    close_socket(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so a test can walk the list while the server thread goes
  // on adding to it.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  // Reads one request per connection, answers it and closes. Connections are served in turn, so a
  // handler that blocks holds up the next one, and the order in seen_ is the order of arrival.
  void serve() {
    while (!stop_) {
      const Socket c = ::accept(fd_, nullptr, nullptr);
      // A failed accept is how the destructor's closing of the socket reaches this thread.
      if (!valid_socket(c)) return;
      std::string data;
      char buf[4096];
      size_t head_end;
      // The head may come in several pieces, so reading goes on until the blank line that ends it
      // is in the buffer. If the client closes first, the break leaves head_end at npos.
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      // A connection closed before its head was complete is no request: it is neither answered nor
      // recorded, so it cannot disturb the counts.
      if (head_end == std::string::npos) {
        close_socket(c);
        continue;
      }
      Request req;
      std::istringstream head(data.substr(0, head_end));
      std::string line;
      std::getline(head, line);
      std::istringstream first(line);
      first >> req.method >> req.target;
      size_t length = 0;
      while (std::getline(head, line)) {
        // getline splits at the line feed and leaves the carriage return. The last header line has
        // none, since the head was cut before its line end, hence the test.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        req.header_lines.push_back(line);
      }
      const std::string cl = req.header("content-length");
      if (cl != "<absent>") length = std::stoul(cl);
      // Part of the body may have been received together with the head; it starts 4 bytes past
      // head_end, after the blank line. The loop then fetches only what Content-Length still asks
      // for.
      req.body = data.substr(head_end + 4);
      while (req.body.size() < length) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.body.append(buf, static_cast<size_t>(n));
      }
      // Called outside the lock, so requests() stays usable while a handler waits.
      Reply reply = handler_(req);
      {
        // Recorded before any byte of the answer goes out. Once the client has its answer the
        // request is sure to be listed, and a test may count requests right after run() without
        // waiting.
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(req);
      }
      if (reply.stream) {
        reply.stream([c](std::string_view bytes) {
          // An error or a short write counts as the client being gone, which is what ends the
          // streams that would otherwise go on after the push has given up.
          return ::send(c, bytes.data(), static_cast<int>(bytes.size()), NO_SIGPIPE) == static_cast<long>(bytes.size());
        });
        close_socket(c);
        continue;
      }
      // The explicit length lets the client see the end of an empty body ("Content-Length: 0") as
      // well, and the close header tells it not to reuse a connection that is about to be closed.
      const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                              " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + reply.body;
      ::send(c, out.data(), static_cast<int>(out.size()), NO_SIGPIPE);
      close_socket(c);
    }
  }

  std::function<Reply(const Request&)> handler_;
  Socket fd_{};
  int port_ = 0;
  // Atomic because the destructor writes it on the test's thread while serve() reads it on its
  // own.
  std::atomic<bool> stop_{false};
  // Guards seen_, the one list that both threads touch while the server runs.
  std::mutex mu_;
  std::vector<Request> seen_;
  std::thread thread_;
};

// Runs in the scratch folder, above a project with one catalog.
class PushTest : public testkit::ProjectTest {
 protected:
  // Proxy variables of the machine would send the requests to a proxy instead of the fake, so they
  // are removed in both spellings. The catalog's two cases become the rows TC-USER-LOGIN-001 and
  // TC-USER-LOGIN-002; the first has a non-ASCII name to follow through printing and sending.
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      os::set_environment_value(v, std::nullopt);
    write("user/testdata/login.yaml", "- desc: 登录 ok\n- desc: second\n");
  }
  // The text lands below the "orvale:" key and has to bring its own indent of two spaces. That
  // also lets a test set a neighbour of `api`, as RowsWithoutExternalId does with `columns`.
  void config(const std::string& api_yaml) { testkit::write_file(root_ + "/velkin.yaml", "orvale:\n" + api_yaml); }

  struct Run {
    int status;
    std::string out, err;
  };
  // Pushes inside the test process, so an Error raised by the push reaches the test itself. `out`
  // and `err` are kept apart because several tests require one of them to be empty.
  Run run(bool apply, const std::string& key = "number", double timeout = 5) {
    std::ostringstream out, err;
    const int status = push(proj_, apply, key, timeout, out, err);
    return {status, out.str(), err.str()};
  }
  // The built velkin pushing for real against a hostile fake: the time limit
  // only catches a hang.
  Run run_velkin_apply(const std::string& timeout) {
    ProcessOptions opt;
    opt.cwd = root_;
    opt.timeout_seconds = 900;
    const ProcessResult r =
        run_process({VELKIN_BINARY, "cases", "push", "--apply", "--project-dir", proj_, "--timeout", timeout}, opt);
    // EXPECT rather than ASSERT, because an ASSERT can only be used in a function returning void.
    // The output is attached so that a hang shows how far the run came.
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    return {r.exit_code, testkit::from_text_mode(r.out), testkit::from_text_mode(r.err)};
  }

  // Initialised after the base class, so it can take root_ from there, and kept until the test
  // object is destroyed.
  const testkit::WorkingDirectory cwd_{root_};
};

// ---- pure helpers -------------------------------------------------------------------------

TEST(PushHelpers, MaskHeaders) {
  // A masked value keeps its first four characters, counted as characters and not bytes: the
  // six-character x-auth-token shows four of them. "abc" is too short for that and becomes "***"
  // alone, an empty value stays empty, and X-Trace is not taken for a credential.
  const Json masked =
      mask_headers(Y("{Content-Type: application/json, Cookie: 'sid=abcdef', Token: abc, X-Trace: t-123456, "
                     "Authorization: '', X-API-KEY: 'k1234', x-auth-token: 令牌令牌令牌, X-Api-Secret: s3cr3tvalue, "
                     "X-Session-Id: abcdefgh, Proxy-Authorization: Basic eDp5}"));
  EXPECT_EQ(dumps(masked),
            "{\"Content-Type\": \"application/json\", \"Cookie\": \"sid=***\", \"Token\": \"***\", "
            "\"X-Trace\": \"t-123456\", \"Authorization\": \"\", \"X-API-KEY\": \"k123***\", "
            "\"x-auth-token\": \"令牌令牌***\", \"X-Api-Secret\": \"s3cr***\", \"X-Session-Id\": \"abcd***\", "
            "\"Proxy-Authorization\": \"Basi***\"}");
}

TEST(PushHelpers, HeadersAndBody) {
  // A configured Content-Type replaces the default but keeps its first place. Null headers are
  // dropped, and other values become text in Python's spelling, so true is sent as "True".
  EXPECT_EQ(dumps(resolve_headers(Y("{headers: {X-A: 1, X-N: null, Content-Type: text/plain, X-B: true}}"))),
            "{\"Content-Type\": \"text/plain\", \"X-A\": \"1\", \"X-B\": \"True\"}");
  // A list is no mapping of headers, so only the default remains.
  EXPECT_EQ(dumps(resolve_headers(Y("{headers: [a]}"))), "{\"Content-Type\": \"application/json\"}");

  const Json row = Y("{number: TC-1, name: Login, testStep: s}");
  // An empty field_map counts as none: the row goes out unchanged instead of as an empty object.
  EXPECT_EQ(map_row_to_payload(row, Y("{field_map: {}}")), row);
  // `name` and `number` are members of the row, so their values are filled in. "nothing" is a text
  // without such a member and stays as written, as do the number, the boolean and the list.
  EXPECT_EQ(dumps(map_row_to_payload(row, Y("{field_map: {title: name, stage: 2, ext: number, lit: nothing, "
                                            "flag: true, tags: [a]}}"))),
            "{\"title\": \"Login\", \"stage\": 2, \"ext\": \"TC-1\", \"lit\": \"nothing\", \"flag\": true, "
            "\"tags\": [\"a\"]}");

  // The encoding works on UTF-8 bytes, so one Chinese character becomes three %XX groups.
  EXPECT_EQ(percent_encode("TC a/中~._-"), "TC%20a%2F%E4%B8%AD~._-");
}

// ---- dry runs -----------------------------------------------------------------------------

TEST_F(PushTest, MissingContractOrBaseUrl) {
  Run r = run(false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "velkin.yaml::orvale.api not configured; aborting.\n");
  // A base URL of blanks only counts as missing, even though the contract itself is there.
  config("  api: {headers: {a: b}, base_url: '  '}\n");
  r = run(false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "velkin.yaml::orvale.api.base_url is required.\n");
  EXPECT_EQ(r.out, "");
}

// curl reads "user:pass@host", "https:/user:pass@host" and
// "https:///user:pass@host" as a user name, a password and a host, and would
// send them: such a base URL is refused, named by its key, before anything is
// printed or sent, and its text is never shown.
TEST_F(PushTest, BaseUrlThatIsNoAbsoluteHttpUrlIsRefusedUnshown) {
  // The fake would accept anything, so an empty request list proves a refusal and not a failed
  // connection.
  LocalServer server([](const Request&) -> Reply { return {201, ""}; });
  const std::string authority = server.base().substr(std::string("http://").size());
  for (const std::string& base :
       {"admin:s3cret@" + authority, "https:/admin:s3cret@" + authority, "https:///admin:s3cret@" + authority,
        "http:\\\\admin:s3cret@" + authority, "ftp://admin:s3cret@" + authority, std::string("s3cret")}) {
    config("  api: {base_url: '" + base + "', case_search_path: /cases/search, case_create_path: /c}\n");
    for (bool apply : {false, true}) {
      SCOPED_TRACE(base + (apply ? " --apply" : ""));
      const Run r = run(apply);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err,
                "velkin.yaml::orvale.api.base_url is not an absolute http(s) URL (http://host or https://host); "
                "nothing was sent.\n");
    }
  }
  EXPECT_TRUE(server.requests().empty());
  // The scheme's letter case is no matter.
  config("  api: {base_url: '" + std::string("HTTP://") + authority + "', case_create_path: /c}\n");
  EXPECT_EQ(run(false).status, 0);
}

// With no rows there is nothing to send, so even an applied run returns 0 without trying to reach
// the host "h".
TEST_F(PushTest, NoCases) {
  fs::remove_all(proj_ + "/user");
  config("  api: {base_url: http://h}\n");
  const Run r = run(true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "No Orvale rows to push (project has no cases).\n");
}

// Blanks around base_url are trimmed, and its trailing slash and the leading slash of "/cases"
// join as one. Without a search path no GET is printed.
TEST_F(PushTest, DryRunWithoutSearch) {
  config(
      "  api:\n    base_url: ' http://orvale.local/api/ '\n    case_create_path: /cases\n"
      "    headers: {Cookie: session=xyz}\n    field_map: {title: name}\n");
  const Run r = run(false);
  EXPECT_EQ(r.status, 0);
  const std::string request =
      "[dry-run] POST http://orvale.local/api/cases\n"
      "[dry-run] headers: {'Content-Type': 'application/json', 'Cookie': 'sess***'}\n";
  EXPECT_EQ(r.out,
            "[dry-run] base_url: http://orvale.local/api/\n"
            "[dry-run] external_id_key: number\n"
            "[dry-run] total rows: 2\n"
            "Pass --apply to actually send requests.\n" +
                request + "[dry-run] body: {\n  \"title\": \"登录 ok\"\n}\ndry-run\n" + request +
                "[dry-run] body: {\n  \"title\": \"second\"\n}\ndry-run\n");
}

// The query is named after the external-id key, while its value is still the row's case id.
// Without a create path the POST goes to the base URL itself, printed without its trailing slash.
TEST_F(PushTest, DryRunSearchUrl) {
  config("  api: {base_url: 'http://h/', case_search_path: /cases/search}\n");
  std::string out = run(false, "caseNo").out;
  EXPECT_NE(out.find("[dry-run] GET http://h/cases/search?caseNo=TC-USER-LOGIN-001\n[dry-run] POST http://h\n"),
            std::string::npos)
      << out;
  // A search path that already has a query is extended with "&" instead of a second "?", and
  // search_query_field takes precedence over the key passed in.
  config("  api: {base_url: 'http://h', case_search_path: '/s?x=1', search_query_field: ext}\n");
  out = run(false, "caseNo").out;
  EXPECT_NE(out.find("[dry-run] GET http://h/s?x=1&ext=TC-USER-LOGIN-002\n"), std::string::npos) << out;
}

// With `name` as the only column the rows carry no id, so both are skipped before any request is
// printed.
TEST_F(PushTest, RowsWithoutExternalId) {
  config("  columns: [name]\n  api: {base_url: 'http://h'}\n");
  const Run r = run(false);
  EXPECT_NE(r.out.find("Pass --apply to actually send requests.\nskip: row missing number\nskip: row missing number\n"),
            std::string::npos)
      << r.out;
}

// ---- real requests -------------------------------------------------------------------------

TEST_F(PushTest, UpdatesFoundRecordsAndCreatesOthers) {
  // For the first row the matching record comes second, so taking the first hit would update 99
  // instead of 17. The second row gets empty lists and a list entry that is no object, which has
  // to count as not found.
  LocalServer server([](const Request& req) -> Reply {
    if (req.method == "GET" && req.target.find("TC-USER-LOGIN-001") != std::string::npos)
      return {
          200,
          R"({"data": [{"id": 99, "number": "TC-OTHER"}, {"id": 17, "version": "v 2", "number": "TC-USER-LOGIN-001"}]})"};
    if (req.method == "GET") return {200, R"({"data": [], "items": [], "list": ["not an object"]})"};
    if (req.method == "PATCH") return {200, "{}"};
    return {201, ""};
  });
  // Filling the update path gives /cases/17/v%202/{missing}: the blank in "v 2" is encoded, and a
  // name the record does not have stays as written. The method "patch" is sent in upper case.
  config("  api:\n    base_url: " + server.base() +
         "/\n    case_search_path: /cases/search\n"
         "    case_create_path: /cases\n    case_update_path: /cases/{id}/{version}/{missing}\n"
         "    case_update_method: patch\n    headers: {Authorization: Bearer secret-token}\n");
  const Run r = run(true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok: PATCH " + server.base() + "/cases/17/v%202/{missing} \u2192 HTTP 200\n" + "ok: POST " +
                       server.base() + "/cases \u2192 HTTP 201\n");
  const std::vector<Request> seen = server.requests();
  // Search and write for two rows, in turn: entries 0 and 1 belong to the first row, 2 and 3 to
  // the second. ASSERT stops here because the lines below index the list.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/cases/search?number=TC-USER-LOGIN-001");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer secret-token");  // real value, not masked
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  const Json sent = loads(seen[1].body);
  EXPECT_EQ(sent["name"], "登录 ok");
  // Looks at the raw text to see which member leads the body; 16 is the length of the expected
  // beginning.
  EXPECT_EQ(seen[1].body.substr(0, 16), "{\"expectOutput\":");
  EXPECT_EQ(seen[3].method, "POST");
}

// A refused search prints nothing and counts as not found, so both rows still try a create: four
// requests but only two lines.
TEST_F(PushTest, RefusedSearchAndCreate) {
  LocalServer server([](const Request&) -> Reply { return {401, R"({"msg": "未登录"})"}; });
  config("  api: {base_url: '" + server.base() + "', case_search_path: /s, case_create_path: /c}\n");
  const Run r = run(true);
  EXPECT_EQ(r.status, 0);
  const std::string line = "error: POST " + server.base() + "/c \u2192 HTTP 401 {'msg': '未登录'}\n";
  EXPECT_EQ(r.out, line + line);
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(PushTest, ErrorWithEmptyOrTextBody) {
  // Tells the rows apart by the id in the body. The empty answer leaves a blank after the status,
  // and the byte 0xFF, which is invalid in UTF-8, is printed as the replacement character.
  LocalServer server([](const Request& req) -> Reply {
    return req.body.find("TC-USER-LOGIN-001") != std::string::npos ? Reply{500, ""} : Reply{400, "bad \xff"};
  });
  config("  api: {base_url: '" + server.base() + "'}\n");
  const Run r = run(true);
  EXPECT_EQ(r.out, "error: POST " + server.base() + " \u2192 HTTP 500 \n" + "error: POST " + server.base() +
                       " \u2192 HTTP 400 bad \uFFFD\n");
}

TEST_F(PushTest, NoResponseStopsTheRun) {
  int port;
  {
    // The server lives only in this block: it lends a port that was free a moment ago and on which
    // nothing listens once the block ends.
    LocalServer gone([](const Request&) { return Reply{200, ""}; });
    port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
  }
  config("  api: {base_url: 'http://127.0.0.1:" + std::to_string(port) + "'}\n");
  EXPECT_THROW(run(true), Error);
}

TEST_F(PushTest, ReadTimeout) {
  // The server answers only once the call has given up, or after a minute
  // (then the call, without a time-out, would have succeeded).
  std::mutex lock;
  std::condition_variable given_up_cv;
  bool given_up = false;
  // Declared after the mutex, the condition variable and the flag, so it is destroyed, and its
  // thread joined, before they are. The predicate covers spurious wake-ups and a notification that
  // comes before the wait.
  LocalServer slow([&](const Request&) {
    std::unique_lock<std::mutex> guard(lock);
    given_up_cv.wait_for(guard, std::chrono::minutes(1), [&] { return given_up; });
    return Reply{200, "{}"};
  });
  EXPECT_THROW(send("GET", slow.base() + "/x", Json::object(), nullptr, 0.3), Error);
  {
    std::lock_guard<std::mutex> guard(lock);
    // Releases the handler; otherwise the server's destructor would wait for it for up to the full
    // minute.
    given_up = true;
  }
  given_up_cv.notify_all();
}

TEST_F(PushTest, HeaderNamesMergeWithoutRegardToCase) {
  LocalServer server([](const Request&) -> Reply { return {201, ""}; });
  config("  api: {base_url: '" + server.base() + "', headers: {content-type: text/plain, X-A: '1', x-a: '2'}}\n");
  run(true);
  const std::vector<Request> seen = server.requests();
  ASSERT_FALSE(seen.empty());
  for (const char* name : {"content-type:", "x-a:"}) {
    // Counts the lines, because header() returns the first match and would hide a second one.
    int count = 0;
    for (const std::string& l : seen[0].header_lines) {
      std::string low;
      for (char c : l) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      count += low.rfind(name, 0) == 0;
    }
    EXPECT_EQ(count, 1) << name;
  }
  EXPECT_EQ(seen[0].header("content-type"), "text/plain");
  // Of two configured names that differ only in case, the later value is the one sent.
  EXPECT_EQ(seen[0].header("x-a"), "2");
}

// A fuzzy search lists other cases: only the hit that carries the row's
// external id is updated; without one the row is created.
TEST_F(PushTest, UpdatesOnlyTheHitWithTheRowsId) {
  // "{ID}" stands for the id the row searched for. The first two answers hold a wrong id and no id
  // at all, so the row is created; in the last two the match is a later hit, or sits under the
  // member named by search_query_field.
  const struct {
    const char* search_answer;
    const char* config_extra;
    const char* want_method;
  } cases[] = {
      {R"({"data": [{"id": 5, "number": "TC-ELSE"}]})", "", "POST"},
      {R"({"data": [{"id": 5}]})", "", "POST"},
      {R"({"items": [{"id": 5, "number": "TC-ELSE"}, {"id": 6, "number": "{ID}"}]})", "", "PUT"},
      {R"({"list": [{"id": 6, "caseNo": "{ID}"}]})", "    search_query_field: caseNo\n", "PUT"},
  };
  for (const auto& c : cases) {
    std::string answer = c.search_answer;
    LocalServer server([&answer](const Request& req) -> Reply {
      if (req.method != "GET") return {200, "{}"};
      // The id can be taken from the query as it stands, since its letters, digits and hyphens are
      // not changed by percent-encoding.
      std::string id = req.target.substr(req.target.find('=') + 1);
      // Replaces in a copy: the handler runs for both rows, and changing `answer` itself would
      // give the second row the first row's id.
      std::string body = answer;
      const size_t at = body.find("{ID}");
      if (at != std::string::npos) body.replace(at, 4, id);
      return {200, body};
    });
    config("  api:\n    base_url: " + server.base() +
           "\n    case_search_path: /s\n    case_create_path: /c\n"
           "    case_update_path: /c/{id}\n" +
           c.config_extra);
    const Run r = run(true);
    const std::vector<Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 4u) << c.search_answer;
    EXPECT_EQ(seen[1].method, c.want_method) << c.search_answer;
    // want_method is a char pointer, so it is made a std::string first; "==" would otherwise
    // compare addresses.
    EXPECT_EQ(seen[1].target, std::string(c.want_method) == "PUT" ? "/c/6" : "/c") << c.search_answer;
    EXPECT_EQ(r.out.substr(0, 4), "ok: ") << r.out;
  }
}

// The configured headers carry the platform's credentials: no request goes to
// another scheme, host or port than base_url's, whatever the paths say.
TEST_F(PushTest, RequestsStayOnTheBaseOrigin) {
  LocalServer home([](const Request&) -> Reply { return {200, "{}"}; });
  LocalServer other([](const Request&) -> Reply { return {201, ""}; });
  const std::string other_authority = other.base().substr(std::string("http://").size());
  const struct {
    std::string api;
    std::string want_line;
  } cases[] = {
      {"case_create_path: '@" + other_authority + "/x'",
       "error: POST http://" + other_authority + "/x \u2192 not sent: scheme, host or port differ from base_url"},
      {"case_search_path: '@" + other_authority + "/s'",
       "error: GET http://" + other_authority +
           "/s?number=TC-USER-LOGIN-001 \u2192 not sent: scheme, host or "
           "port differ from base_url"},
      {"case_create_path: ':1/x'", "error: POST " + home.base() + ":1/x \u2192 not sent"},
  };
  for (const auto& c : cases) {
    config("  api:\n    base_url: " + home.base() + "\n    headers: {Authorization: Bearer SECRET}\n    " + c.api +
           "\n");
    // The dry run has to report the refusal as well, so that it shows what an applied run would
    // do.
    for (bool apply : {true, false}) {
      const Run r = run(apply);
      EXPECT_NE(r.out.find(c.want_line), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << r.out;
    }
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(home.requests().empty());
}

// Redirects are not followed, so nothing was created: the row is an error.
TEST_F(PushTest, RedirectIsAnError) {
  LocalServer server([](const Request&) -> Reply { return {307, ""}; });
  config("  api: {base_url: '" + server.base() + "', case_create_path: /c}\n");
  const Run r = run(true);
  const std::string line = "error: POST " + server.base() + "/c \u2192 HTTP 307 \n";
  EXPECT_EQ(r.out, line + line);
  // One request per row: nothing was repeated or sent on after the 307.
  EXPECT_EQ(server.requests().size(), 2u);
}

// A base URL with userinfo still authenticates the requests, but no printed
// line shows the user or password.
TEST_F(PushTest, PrintedUrlsHaveNoUserinfo) {
  LocalServer server([](const Request&) -> Reply { return {201, ""}; });
  const std::string base = "http://bob:hunter2@" + server.base().substr(std::string("http://").size());
  config("  api: {base_url: '" + base + "', case_search_path: /s, case_create_path: /c}\n");
  for (bool apply : {false, true}) {
    const Run r = run(apply);
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(server.base() + "/c"), std::string::npos) << r.out;
  }
  const std::vector<Request> seen = server.requests();
  ASSERT_FALSE(seen.empty());
  // The first request seen is the applied run's search, as the dry run sent none. The header comes
  // from the URL's userinfo alone, since none is configured.
  EXPECT_EQ(seen[0].header("authorization"), "Basic Ym9iOmh1bnRlcjI=");
}

// A server-given id fills one segment of the update path however it is spelled:
// a dot segment left as it is would be removed with the segment before it, and
// the request with its credentials would go to /api/edit.
TEST_F(PushTest, FilledIdsStayOneSegment) {
  // Dots are encoded only in an id made of nothing but dots, so "v1.2" stays readable. In
  // "../../admin" encoding the slashes is enough, because "..%2F..%2Fadmin" is one segment and no
  // dot segment. An empty id leaves an empty segment.
  const struct {
    const char* id;
    const char* target;
  } cases[] = {
      {"..", "/api/cases/%2E%2E/edit"},
      {".", "/api/cases/%2E/edit"},
      {"...", "/api/cases/%2E%2E%2E/edit"},
      {"../../admin", "/api/cases/..%2F..%2Fadmin/edit"},
      {"a/./b", "/api/cases/a%2F.%2Fb/edit"},
      {"x?y#z", "/api/cases/x%3Fy%23z/edit"},
      {"", "/api/cases//edit"},
      {"v1.2", "/api/cases/v1.2/edit"},
  };
  for (const auto& c : cases) {
    const std::string id = c.id;
    LocalServer server([&id](const Request& req) -> Reply {
      if (req.method != "GET") return {200, "{}"};
      // Echoes the searched id, so the hit matches the row and the update path is used instead of
      // a create.
      const std::string number = req.target.substr(req.target.find('=') + 1);
      return {200, dumps(Json{{"data", Json::array({Json{{"id", id}, {"number", number}}})}})};
    });
    config("  api:\n    base_url: " + server.base() +
           "\n    case_search_path: /api/cases/search\n    case_update_path: /api/cases/{id}/edit\n");
    const Run r = run_velkin_apply("5");
    const std::vector<Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 4u) << c.id << "\n" << r.out << r.err;
    EXPECT_EQ(seen[1].method, "PUT") << c.id;
    EXPECT_EQ(seen[1].target, c.target) << c.id;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "ok: PUT " + server.base() + c.target + " \u2192 HTTP 200") << c.id;
  }
}

// A header value that still holds a placeholder would go out as written: the
// push refuses it before any request, in a dry run too, naming the header but
// not its value.
TEST_F(PushTest, PlaceholderInHeaderIsRefused) {
  LocalServer server([](const Request&) -> Reply { return {201, ""}; });
  // A name between the braces makes a placeholder; "{}" and "{ }" have none. The backslashes in
  // the JSON case are for the double-quoted YAML text around it, so the header value is {"a": 1}.
  const struct {
    const char* value;
    bool refused;
  } cases[] = {
      {"Bearer {ORVALE_TOKEN}", true}, {"${TOKEN}", true},       {"{{ token }}", true}, {"a{x.y-z_1}", true},
      {"Bearer abc.def", false},       {R"({\"a\": 1})", false}, {"{}", false},         {"x{ }y{", false},
  };
  for (const auto& c : cases) {
    config("  api:\n    base_url: " + server.base() + "\n    headers: {X-Trace: t, X-Api-Auth: \"" + c.value + "\"}\n");
    for (bool apply : {false, true}) {
      // One server sees all cases of the loop, so each run is measured by how many requests it
      // adds: two for an applied run that is accepted, none otherwise.
      const size_t sent_before = server.requests().size();
      const Run r = run(apply);
      if (c.refused) {
        EXPECT_EQ(r.status, 2) << c.value;
        EXPECT_EQ(r.err,
                  "velkin.yaml::orvale.api.headers.X-Api-Auth still holds a {...} placeholder; write the real value "
                  "there (velkin sends header values as written). Nothing was sent.\n")
            << c.value;
        EXPECT_EQ(r.out, "") << c.value;
        EXPECT_EQ(server.requests().size(), sent_before) << c.value;
      } else {
        EXPECT_EQ(r.status, 0) << c.value;
        EXPECT_EQ(r.err, "") << c.value;
        EXPECT_EQ(server.requests().size(), sent_before + (apply ? 2 : 0)) << c.value;
      }
    }
  }
}

// A refused answer is shown without the credentials it may echo: members named
// like credentials, and any configured header value, as "***"; and at most
// 2,000 characters of it, cut after masking so no secret is cut in two.
TEST_F(PushTest, ErrorLinesHideEchoedCredentials) {
  // A single row, so the whole output is one line that can be compared exactly.
  write("user/testdata/login.yaml", "- desc: one\n");
  const std::string token = "S3CRET-TOKEN-1";
  // The token is masked both with "Bearer" before it and alone, while the one-character X-Tenant
  // value is left in "tenant 1". The cookie's backslash is doubled in the JSON answer and still
  // recognised. In the last case masking gives 1998 + 3 + 100 = 2101 characters, so the cut at
  // 2000 keeps two asterisks and leaves out 101.
  const struct {
    const char* what;
    int status;
    std::string body, shown;
  } cases[] = {
      {"JSON echo", 401,
       R"({"code": 401, "msg": "bad Bearer S3CRET-TOKEN-1 for tenant 1", "token": "x", "data": {"password": "p"}})",
       "{'code': 401, 'msg': 'bad *** for tenant 1', 'token': '***', 'data': {'password': '***'}}"},
      {"text echo", 500, "Authorization=Bearer S3CRET-TOKEN-1; token S3CRET-TOKEN-1; key k-77aa99",
       "Authorization=***; token ***; key ***"},
      {"escaped echo", 401, R"({"msg": "sid=a\\b"})", "{'msg': '***'}"},
      {"terminal controls", 500, "line one\nline two \x1b]0;owned\x07\x1b[2J",
       "line one\nline two \\x1b]0;owned\\x07\\x1b[2J"},
      {"long text", 500, std::string(5000, 'a'), std::string(2000, 'a') + " \u2026 [3000 more characters]"},
      {"long wide text", 500,
       [] {
         // The limit counts characters and not bytes: 2500 characters of three bytes each show
         // 2000 and leave out 500.
         std::string t;
         for (int i = 0; i < 2500; ++i) t += "\u4e2d";
         return t;
       }(),
       [] {
         std::string t;
         for (int i = 0; i < 2000; ++i) t += "\u4e2d";
         return t + " \u2026 [500 more characters]";
       }()},
      {"secret at the cut", 500, std::string(1998, 'a') + token + std::string(100, 'b'),
       std::string(1998, 'a') + "** \u2026 [101 more characters]"},
  };
  for (const auto& c : cases) {
    LocalServer server([&c](const Request&) -> Reply { return {c.status, c.body}; });
    config("  api:\n    base_url: " + server.base() +
           "\n    case_create_path: /c\n    headers: {Authorization: Bearer S3CRET-TOKEN-1, X-Orvale-Key: k-77aa99, "
           "X-Tenant: '1', Cookie: 'sid=a\\b'}\n");
    const Run r = run_velkin_apply("5");
    EXPECT_EQ(r.out,
              "error: POST " + server.base() + "/c \u2192 HTTP " + std::to_string(c.status) + " " + c.shown + "\n")
        << c.what;
    ASSERT_EQ(server.requests().size(), 1u) << c.what;
    // Masking touches only what is printed; the server received the real value.
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer " + token) << c.what;
  }
}

// Answers that would hold the run or its memory without bound end their row
// with an error line and the run goes on; a body of exactly the limit is read.
TEST_F(PushTest, AnswersAreBoundedInSizeAndTime) {
  write("user/testdata/login.yaml", "- desc: one\n");
  constexpr size_t LIMIT = size_t{16} << 20;
  const std::string block(64 << 10, 'x');
  // Makes a stream that declares `length` and sends just that many bytes: for LIMIT + 1 that is
  // 256 full blocks and a last piece of one byte. Status and length are captured by value because
  // the stream outlives this call.
  auto sized = [&block](int status, size_t length) {
    return [&block, status, length](const Reply::Sender& send) {
      if (!send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) +
                "\r\nConnection: close\r\n\r\n"))
        return;
      for (size_t sent = 0; sent < length; sent += block.size())
        if (!send(std::string_view(block).substr(0, std::min(block.size(), length - sent)))) return;
    };
  };
  // No stream using this head sends the closing chunk of size 0, so such an answer is not complete
  // however long the client reads.
  const std::string chunked_head = "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Four times the limit at most, so the fake stops by itself.
  auto endless = [&](const Reply::Sender& send) {
    // The chunk size is written in hexadecimal: 10000 is 65,536, the size of `block`. 1024 such
    // chunks make 64 MiB.
    const std::string chunk = "10000\r\n" + block + "\r\n";
    if (send(chunked_head))
      for (int i = 0; i < 1024 && send(chunk); ++i) {
      }
  };
  // A byte every 50 ms keeps a 3 s idle time-out from firing; a minute at most,
  // well past the 9 s that the request may last.
  auto drip = [&](const Reply::Sender& send) {
    if (send(chunked_head))
      for (int i = 0; i < 1200 && send("1\r\nx\r\n"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  const std::string too_large = " \u2192 answer too large: over 16 MiB, not read further";
  // A null stream means the plain answer of the handler below. The oversized search answer ends
  // its row with a GET line, so no create follows it.
  const struct {
    const char* what;
    std::function<void(const Reply::Sender&)> search, create;
    const char* timeout;  // ample where only the size is at stake, so a slow machine reads the same
    std::string want;     // the row's line, "{base}" standing for the fake's base URL
  } cases[] = {
      {"declared length over the limit", nullptr, sized(201, LIMIT + 1), "60", "error: POST {base}/c" + too_large},
      {"endless chunked body", nullptr, endless, "60", "error: POST {base}/c" + too_large},
      {"endless search answer", endless, nullptr, "60", "error: GET {base}/s?number=TC-USER-LOGIN-001" + too_large},
      {"drip", nullptr, drip, "3",
       "error: POST {base}/c \u2192 no complete answer within 9.0 s (3 \u00d7 --timeout); given up"},
      {"body of exactly the limit", nullptr, sized(201, LIMIT), "60", "ok: POST {base}/c \u2192 HTTP 201"},
  };
  for (const auto& c : cases) {
    LocalServer server([&c](const Request& req) -> Reply {
      const auto& stream = req.method == "GET" ? c.search : c.create;
      // The status 0 is a filler, as the stream sends its own status line.
      if (stream) return {0, "", stream};
      return req.method == "GET" ? Reply{200, R"({"data": []})"} : Reply{201, ""};
    });
    config("  api: {base_url: '" + server.base() + "', case_search_path: /s, case_create_path: /c}\n");
    const Run r = run_velkin_apply(c.timeout);
    std::string want = c.want;
    want.replace(want.find("{base}"), 6, server.base());
    // A row that ends in an error does not change the exit code.
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, want + "\n") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

// Calls send() directly. The YAML escapes become a real carriage return and line feed inside the
// header value, which would start a second header line if it were sent.
TEST(PushSend, RefusesUnsafeInput) {
  // Header injection and non-HTTP schemes never leave the process.
  EXPECT_THROW(send("GET", "http://127.0.0.1:9/", Y("{X-A: \"v\\r\\nX-B: w\"}"), nullptr, 1), Error);
  EXPECT_THROW(send("GET", "file:///etc/hostname", Json::object(), nullptr, 1), Error);
  // The refusal names the header but does not echo a credential's value.
  try {
    // A single trailing line feed is enough for the refusal; the message shows the value in masked
    // form, with its first four characters.
    send("GET", "http://127.0.0.1:9/", Y("{Authorization: \"Bearer SUPERSECRETTOKEN123\\n\"}"), nullptr, 1);
    // Reached only when send() did not throw; without it the test would pass with no check made.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid header 'Authorization': 'Bear***'");
  }
}

}  // namespace
}  // namespace velkin::uplinker
