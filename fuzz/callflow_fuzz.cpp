// Recorded traffic end to end: fuzzed exchanges go through the in-process
// recorder into a store, then through dependency detection (links stored),
// the conversion of every call, login detection in both modes and the
// env.yaml writers. Every admitted exchange becomes a row; links point to
// earlier calls with a confidence in range and are stored as returned;
// documents and sidecars load back as written, and the document saved
// through the store equals the one built from the records; file names are
// safe and fit the file system; every env.yaml written reads back as a
// mapping. The stages work on the records read once where their code
// allows it: each opening of the store costs milliseconds under ASan. Every
// input is recorded and linked; after that, by its bytes, about a fifth of
// the inputs goes through the conversion and another fifth through login
// detection and the env.yaml writers, and the costliest stages (the
// store-and-files path of `analyze convert`, the env.yaml merge, the
// skeleton) run on a smaller share within those.
//
// Input: exchanges separated by a line "%%". Each is a first line
// "METHOD URL STATUS [TEST-ID [ACTOR]]", then header lines "> Name: value"
// (request) and "< Name: value" (response), then the request body, a line
// "--" and the response body (no "--": the rest is the response body).
#include <filesystem>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "analyzer/authscout/authscout.hpp"
#include "analyzer/authscout/parts.hpp"
#include "analyzer/blueprinter/blueprinter.hpp"
#include "analyzer/blueprinter/parts.hpp"
#include "analyzer/chainfinder/chainfinder.hpp"
#include "analyzer/chainfinder/parts.hpp"
#include "analyzer/wrapguess/wrapguess.hpp"
#include "fuzz_check.hpp"
#include "recorder/db.hpp"
#include "recorder/db_parts.hpp"
#include "recorder/inproc.hpp"
#include "recorder/inproc_parts.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"
#include "support/yaml.hpp"

#include <sqlite3.h>

using namespace velkin;
namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_EXCHANGES = 12;

// The stages after recording and linking, by the input's share (of
// SHARES): each costs more than recording, and reading YAML alone takes a
// millisecond under ASan. An input that goes through either costs two to
// three times one that is recorded and linked only: six shares in 32 are
// converted and five go through login detection, which keeps the harness
// above 200 inputs a second under ASan. The rest is recorded and linked
// only, which is where most of the input's bytes are read.
constexpr unsigned SHARES = 32;
struct Stages {
  bool convert_all = false;    // every call converted from the records
  bool convert_saved = false;  // `analyze convert`: opens the store again, writes and reads back four files
  bool login = false;          // login detection in both modes, the env.yaml written fresh
  bool merge = false;          // merged into the env.yaml just written: reads it as YAML twice more
  bool skeleton = false;       // the env.yaml skeleton of `analyze convert`
};

Stages stages_of(unsigned share) {
  Stages st;
  st.convert_all = share < 6;
  st.convert_saved = share == 0;
  st.login = share >= 6 && share < 11;
  st.merge = share == 10;
  st.skeleton = share == 6 || share == 7;
  return st;
}

struct Planned {
  inproc::Exchange exchange;
  std::optional<std::string> test_id;
  std::optional<std::string> actor;
};

// Texts reach the recorder as Python hands them over: valid UTF-8.
std::string as_python_text(std::string_view bytes) { return decode_utf8_replace(bytes); }

Planned parse_exchange(std::string_view text) {
  Planned p;
  inproc::Exchange& ex = p.exchange;
  size_t eol = text.find('\n');
  const std::vector<std::string> head = py_split_ws(as_python_text(text.substr(0, eol)));
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  if (!head.empty()) ex.method = head[0];
  if (head.size() > 1) ex.url = head[1];
  ex.status_code = head.size() > 2 ? std::atoi(head[2].c_str()) : 200;
  if (head.size() > 3) p.test_id = head[3];
  if (head.size() > 4) p.actor = head[4];
  while (!text.empty() && (text[0] == '>' || text[0] == '<')) {
    eol = text.find('\n');
    const std::string line = as_python_text(text.substr(1, eol == std::string_view::npos ? eol : eol - 1));
    const size_t colon = line.find(':');
    const std::string name = py_strip(line.substr(0, colon));
    const std::string value = colon == std::string::npos ? std::string() : py_strip(line.substr(colon + 1));
    (text[0] == '>' ? ex.request_headers : ex.response_headers).add(name, value);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  }
  const size_t cut = text.find("\n--\n");
  std::string_view request, response = text;
  if (cut != std::string_view::npos) {
    request = text.substr(0, cut);
    response = text.substr(cut + 4);
  }
  // Bodies the client could not decode arrive as bytes, decoded by the writer.
  if (!request.empty()) {
    ex.request_text = std::string(request);
    ex.request_text_undecoded = !is_valid_utf8(request);
  }
  ex.response_text = std::string(response);
  ex.response_text_undecoded = !is_valid_utf8(response);
  ex.elapsed_seconds = 0.005;
  return p;
}

std::vector<Planned> parse_input(std::string_view text) {
  std::vector<Planned> out;
  while (out.size() < MAX_EXCHANGES) {
    const size_t cut = text.find("\n%%\n");
    out.push_back(parse_exchange(text.substr(0, cut)));
    if (cut == std::string_view::npos) break;
    text = text.substr(cut + 4);
  }
  return out;
}

// The recorder borrows the harness's connection for its session and hands
// it back at close: opening the store (schema checks, pragmas) costs
// milliseconds under ASan and reads nothing of the input. A second open
// (the recorder's checkpointer, should the journal grow that far) opens the
// store as usual.
class LentStore : public inproc::RecorderStore {
 public:
  explicit LentStore(db::Connection& home) : home_(home) {}
  db::Connection open(const std::string& db_path) override {
    if (!home_.is_open()) return RecorderStore::open(db_path);
    return std::move(home_);
  }
  void close(db::Connection& conn) override {
    if (home_.is_open()) return RecorderStore::close(conn);
    // The recorder's journal hook replaced SQLite's automatic checkpoint.
    sqlite3_wal_autocheckpoint(conn.handle(), 1000);
    home_ = std::move(conn);
  }

 private:
  db::Connection& home_;
};

struct Scratch {
  fs::path root = fuzz::scratch_dir("callflow");
  std::string db_path = (root / "recordings.db").string();
  fs::path docs = root / "velkin";
  std::string env_path = (root / "api_tests/env.yaml").string();
  db::Connection conn = db::init_db(db_path);
  std::optional<std::string> current_test;
  // A recorder per input, gone by the input's end: what it keeps of a
  // session after close (the summaries Python reads) would otherwise be
  // freed by the next input, and every input that left more than the last
  // one would run twice for libFuzzer's leak check.
  std::optional<inproc::InProcessRecorder> recorder;

  inproc::InProcessRecorder& new_recorder() {
    inproc::RecorderOptions options;
    options.test_id_provider = [this] { return current_test; };
    // Every CPU is busy fuzzing: a writer in the idle class would starve.
    options.yielding_writer = false;
    options.store = std::make_shared<LentStore>(conn);
    return recorder.emplace(db_path, "run-fuzz", std::move(options));
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The store emptied for the next input: one store per process keeps the
// schema and the open connection.
void empty_store(db::Connection& conn) {
  conn.execute("DELETE FROM param_links");
  conn.execute("DELETE FROM test_outcomes");
  conn.execute("DELETE FROM api_calls");
  conn.execute("DELETE FROM sessions");
  conn.commit();
}

bool safe_file_name(const std::string& name) {
  if (name.empty() || name[0] == '.' || !ends_with(name, ".json")) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  return name.size() <= 255;
}

void check_yaml_mapping(const std::string& text, const std::string& what) {
  Json loaded;
  try {
    loaded = yaml_safe_load(text);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s does not read back: %s\n", what.c_str(), e.what());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(loaded.is_object());
}

void check_reads_back_as_mapping(const std::string& path) { check_yaml_mapping(read_text_file(path), path); }

// A pretty JSON file written by the conversion: loads, and dumps to the same text.
void check_json_file(const fs::path& path, bool final_newline) {
  const std::string text = read_text_file(path.string());
  Json loaded;
  FUZZ_CHECK(try_loads(text, loaded));
  FUZZ_CHECK(dumps_pretty(loaded) + (final_newline ? "\n" : "") == text);
}

// Every call converted from the records read once; with `saved` the last one
// also through the store as `analyze convert` does (document file and
// sidecars), which must give the same document.
void convert_calls(Scratch& s, const Json& calls, int64_t session_id, bool saved) {
  const blueprinter::CallIndex call_map(std::vector<Json>(calls.begin(), calls.end()));
  std::string document_text;
  for (const Json& call : calls) {
    const Json document = blueprinter::build_json(call, db::get_links_for_call(s.conn, call["id"].get<int64_t>()),
                                                  call_map, std::nullopt, blueprinter::default_test_strategy());
    FUZZ_CHECK(safe_file_name(blueprinter::analysis_file_name(document["apis"][0])));
    document_text = dumps_pretty(document);
    Json loaded;
    FUZZ_CHECK(try_loads(document_text, loaded) && dumps_pretty(loaded) == document_text);
  }
  if (!saved) return;
  blueprinter::ConvertRequest request;
  request.session_id = session_id;
  request.target_call_id = calls.back()["id"].get<int64_t>();
  std::ostringstream warnings;
  const fs::path file = to_fs_path(blueprinter::convert_and_save(s.db_path, request, s.docs.string(), &warnings));
  FUZZ_CHECK(file.parent_path() == s.docs);
  FUZZ_CHECK(read_text_file(file.string()) == document_text);
  for (const auto& entry : fs::directory_iterator(s.docs / "plans"))
    if (entry.path().extension() == ".json") check_json_file(entry.path(), true);
}

// Login detection in both modes and the env.yaml writers the stages ask for.
void write_env_files(Scratch& s, const Json& calls, int64_t session_id, const Stages& stages) {
  const Json session = db::get_session(s.conn, session_id);
  const std::vector<Json> call_list(calls.begin(), calls.end());
  const Json contract = stages.merge || stages.skeleton ? wrapguess::infer_response_contract(calls) : Json(nullptr);
  std::string previous_chain;
  for (const char* mode : {"auto", "multi_step"}) {
    const Json chain = authscout::detect_login_chain_in(session, call_list, mode);
    // Both modes mostly find the same chain, which writes the same files.
    std::string chain_text = dumps(chain);
    if (chain_text == previous_chain) continue;
    previous_chain = std::move(chain_text);
    authscout::write_env_yaml(chain, s.env_path, /*merge=*/false, nullptr, false);
    check_reads_back_as_mapping(s.env_path);
    if (!stages.merge) continue;
    authscout::write_env_yaml(chain, s.env_path, /*merge=*/true, contract, false);
    check_reads_back_as_mapping(s.env_path);
  }
  if (!stages.skeleton) return;
  blueprinter::EnvSkeleton skeleton{.base_url = authscout::call_base_url(calls[0]),
                                    .login_path = calls[0]["path"].get<std::string>(),
                                    .response_contract = contract};
  check_yaml_mapping(blueprinter::render_env_skeleton(skeleton), "the env.yaml skeleton");
}
}  // namespace

// The pipeline runs thousands of branches per input: libFuzzer's entropic
// schedule, which weighs every feature after each input, would cost more
// than the input itself.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::default_flag(argc, argv, "-entropic=0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scratch& s = scratch();
  empty_store(s.conn);
  fs::remove_all(s.docs);
  fs::remove_all(fs::path(s.env_path).parent_path());

  std::vector<Planned> planned = parse_input(fuzz::as_text(data, size));
  int64_t session_id = 0;
  size_t admitted = 0;
  {
    // The recorder's writer starts, takes the queue and ends within the input.
    const fuzz::OneCpu same_cpu;
    inproc::InProcessRecorder& recorder = s.new_recorder();
    inproc::LogBatch log;
    session_id = recorder.start(log);
    for (Planned& p : planned) {
      try {
        if (!recorder.admit(p.exchange.method, p.exchange.url)) continue;
      } catch (const inproc::UrlError&) {
        continue;
      }
      ++admitted;
      s.current_test = p.test_id;
      recorder.capture(p.exchange, p.actor, log);
    }
    recorder.close(log);
    FUZZ_CHECK(recorder.failure_count() == 0);
    s.recorder.reset();
    s.current_test.reset();
  }

  const Json calls = db::get_api_calls(s.conn, session_id);
  FUZZ_CHECK(calls.size() == admitted);
  std::unordered_map<int64_t, int64_t> seq_of;
  for (const Json& call : calls) seq_of[call["id"].get<int64_t>()] = call["seq"].get<int64_t>();
  if (calls.empty()) return 0;

  // Dependency detection with the links stored, as `analyze deps` does.
  const Json links = chainfinder::find_dependencies(calls);
  chainfinder::replace_param_links(s.conn, session_id, links);
  FUZZ_CHECK(db::get_param_links(s.conn, session_id).size() == links.size());
  for (const Json& link : links) {
    const int64_t target = link["target_call_id"].get<int64_t>(), source = link["source_call_id"].get<int64_t>();
    FUZZ_CHECK(seq_of.count(target) && seq_of.count(source));
    FUZZ_CHECK(seq_of[source] < seq_of[target]);
    const double confidence = link["confidence"].get<double>();
    FUZZ_CHECK(confidence >= 0.5 && confidence <= 1.0);
  }

  const Stages stages = stages_of(fuzz::share_of(data, size, SHARES));
  if (stages.convert_all) convert_calls(s, calls, session_id, stages.convert_saved);
  if (stages.login) write_env_files(s, calls, session_id, stages);
  return 0;
}
