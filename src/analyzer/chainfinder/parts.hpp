#pragma once
// The building blocks of dependency detection (value normalisation, the value
// index, matching and the confidence rules), for chainfinder.cpp and its tests
// and benchmark. Callers use chainfinder.hpp.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analyzer/chainfinder/chainfinder.hpp"
#include "recorder/db.hpp"

namespace velkin::chainfinder {

// Deletes the session's links and inserts `links` (param_link mappings), with
// one commit; on any error the transaction is rolled back and the error
// rethrown, so the stored set is either the old or the new one.
void replace_param_links(db::Connection& conn, int64_t session_id, const Json& links);

// Call id -> call record, over all calls of a session (the records must outlive it).
using CallMap = std::unordered_map<int64_t, const Json*>;
// The map of a list of calls, keyed by id as the detection reads it
// (coerce_int); a later call of the same id wins. Empty for a non-list.
CallMap build_call_map(const Json& calls);
// find_dependencies with the caller's call map (built from the same calls).
Json find_dependencies(const Json& calls, const DetectOptions& options, const CallMap& call_map);

// Normalised value: equal numbers are one key (12, 12.0 and "12"); a number
// never equals a text. Integers of any size are kept as canonical decimal
// text, so "1e20" is exactly 10^20.
struct ValueKey {
  enum class Kind : uint8_t { Integer, Float, Text, Other };
  Kind kind = Kind::Other;
  std::string text;  // Integer: decimal; Float: shortest repr; Text: itself; Other: JSON form
  bool operator==(const ValueKey&) const = default;

  static ValueKey integer(std::string decimal) { return {Kind::Integer, std::move(decimal)}; }
  static ValueKey str(std::string text) { return {Kind::Text, std::move(text)}; }
  static ValueKey real(double d);
};
struct ValueKeyHash {
  // Not noexcept on purpose: the tables then keep each hash beside its key
  // instead of hashing the text again at every probe.
  size_t operator()(const ValueKey& k) const;
};

// Booleans count as the integers 0 and 1; numbers are canonicalised (an
// integral float is its integer); a text holding a decimal integer gives it, a
// text holding another finite number gives its integer when integral, else the
// float; every other text stays a text (inf, nan, 1e400); null, lists and
// mappings give Kind::Other.
ValueKey normalize_value(const Json& value);
// The same into `out`, whose text buffer is reused.
void normalize_value(const Json& value, ValueKey& out);

using ValueKeySet = std::unordered_set<ValueKey, ValueKeyHash>;

// One occurrence of a value in a recorded body. The path text belongs to the
// index that holds the entry.
struct ValueEntry {
  int64_t call_id = 0;
  int64_t call_seq = 0;
  double call_ts = 0.0;
  std::string_view json_path;  // response path, or "req." + request-body path
  Json value;                  // the leaf as recorded
};

// The entries of one key in the order they were added. Keeps track of whether
// they are ordered by seq and by time, which lets matching find the earlier
// sources by binary search instead of a scan.
class ValueSlot {
 public:
  ValueSlot();
  ~ValueSlot();
  ValueSlot(ValueSlot&&) noexcept;
  ValueSlot& operator=(ValueSlot&&) noexcept;

  void add(ValueEntry entry);
  const std::vector<ValueEntry>& entries() const { return entries_; }
  bool seq_ordered() const { return seq_ordered_; }
  bool ts_ordered() const { return ts_ordered_; }

  struct Summary;  // lazily built lookups for long lists
  const Summary& summary() const;

 private:
  std::vector<ValueEntry> entries_;
  bool seq_ordered_ = true;
  bool ts_ordered_ = true;
  mutable std::unique_ptr<Summary> summary_;
};

// Normalised value -> its occurrences. Each distinct path text is stored once
// (a session repeats the same paths in every response). Movable, not copyable.
class ValueIndex {
 public:
  using Slots = std::unordered_map<ValueKey, ValueSlot, ValueKeyHash>;

  ValueIndex() = default;
  ValueIndex(ValueIndex&&) noexcept = default;
  ValueIndex& operator=(ValueIndex&&) noexcept = default;
  ValueIndex(const ValueIndex&) = delete;
  ValueIndex& operator=(const ValueIndex&) = delete;

  // Appends an occurrence under the key.
  void add(ValueKey key, int64_t call_id, int64_t call_seq, double call_ts, std::string_view json_path, Json value);
  void reserve(size_t keys) { slots_.reserve(keys); }
  // The stored copy of a path text, added when new.
  std::string_view intern(std::string_view json_path);

  const ValueSlot* find(const ValueKey& key) const;
  const ValueSlot& at(const ValueKey& key) const { return slots_.at(key); }
  size_t count(const ValueKey& key) const { return slots_.count(key); }
  size_t size() const { return slots_.size(); }
  Slots::const_iterator begin() const { return slots_.begin(); }
  Slots::const_iterator end() const { return slots_.end(); }

 private:
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Slots slots_;
  // Node-based, so the views handed out stay valid as the set grows.
  std::unordered_set<std::string, PathHash, std::equal_to<>> paths_;
};

using ValueFreq = std::unordered_map<ValueKey, int64_t, ValueKeyHash>;

// int(value) as the detection reads ids and seqs: null 0, booleans 0/1,
// integral texts, floats and numeric texts cut toward zero; anything else
// (abc, inf, lists) 0. Never fails.
int64_t coerce_int(const Json& value);
// float(value): null 0.0, numbers and numeric texts (inf, nan too); anything
// else, an ISO-8601 timestamp among them, 0.0. Never fails.
double coerce_float(const Json& value);
// True when the field's lower-cased leaf is a paging parameter name and the
// value is an integer (text of an integer, or a number cut toward zero) from
// 0 to 1000. Booleans never are.
bool is_pagination_param(std::string_view field, const Json& value);

// Values of the successful (2xx) business calls: response-body leaves (no
// paginator members) and, for JSON-object request bodies, request-body leaves
// under "req." paths. Trivial values are left out. With `wanted`, only the
// values whose key it holds: a leaf left out costs no allocation, so a large
// body that no call draws on adds nothing to the index.
ValueIndex build_value_index(const Json& calls, std::string_view business_host, const ValueKeySet* wanted = nullptr);
// Every key that match_call_params may look up for the business calls: what
// find_dependencies asks build_value_index for. Never fails; a call that
// matching would refuse just adds fewer keys.
ValueKeySet wanted_value_keys(const Json& calls, std::string_view business_host);
// Per key: the number of distinct calls whose response (not request) carries it.
ValueFreq compute_value_frequency(const ValueIndex& value_index);
int64_t frequency_of(const ValueFreq& value_freq, const ValueKey& key);  // 0 when absent

bool is_business_call(const Json& call, std::string_view business_host);
bool same_business_cluster(std::string_view source_host, std::string_view target_host, std::string_view business_host);
std::set<std::string> host_tokens(std::string_view host);
// The lower-cased authority (host[:port]) of a base URL; "" for "".
std::string business_host_of(std::string_view base_url);

// Links of one target call, at most one per match target, in target order
// (query parameters, body fields, path segments); no confidence filter.
// Throws velkin::Error when a chosen source is missing from call_map.
Json match_call_params(const Json& call, const ValueIndex& value_index, const ValueFreq& value_freq,
                       double freq_threshold, const CallMap& call_map, double time_window_seconds, bool explain,
                       std::string_view business_host);

struct Confidence {
  double value = 0.0;                // 0.3 .. 1.0, not rounded
  std::vector<std::string> explain;  // first "base=0.6"
};
// The ordered confidence rules. Throws velkin::Error when a call lacks `path`
// (or `method`, when the resource names are equal).
Confidence compute_confidence(std::string_view target_field, std::string_view source_field, const Json& value,
                              int64_t value_count, const Json& target_call, const Json& source_call,
                              std::string_view business_host, std::string_view target_location = "");
bool field_name_related(std::string_view target, std::string_view source);
// "boolean", "integer", "float", "string" or "unknown".
std::string infer_value_type(const Json& value);

// Member of the low-entropy set: true, false, 0, 1, 2, 3 (any number equal to
// them) and the texts Y N y n true false TRUE FALSE.
bool is_low_entropy_value(const Json& value);

extern const std::unordered_set<std::string> PAGINATION_FIELD_NAMES;
extern const std::unordered_set<std::string> PAGINATOR_RESPONSE_LEAVES;
extern const std::unordered_set<std::string> ENUM_FIELD_NAMES;
extern const std::unordered_set<std::string> GENERIC_HOST_TOKENS;

// Terminal review: shows each link, asks "Accept? [Y/n/q]" on the console, and
// returns the accepted links in order. Accepted links get confidence 1.0, in
// `links` as well. Throws ReviewAborted when the console's input ends before
// an answer.
Json interactive_confirm(Json& links, const CallMap& call_map, Console& console);

}  // namespace velkin::chainfinder
