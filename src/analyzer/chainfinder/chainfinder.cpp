// Value index, link matching and confidence rules of dependency detection.
// Everything here is pure: no store, no output.
#include "analyzer/chainfinder/chainfinder.hpp"
#include "analyzer/chainfinder/parts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/domainsort.hpp"
#include "common/leafroll.hpp"
#include "common/slugsmith.hpp"
#include "support/numparse.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "support/text.hpp"

namespace velkin::chainfinder {

// Entries are matched against a lower-cased leaf name, so they must be lower case here: pageSize
// is found as "pagesize". A name alone does not make a paging parameter; is_pagination_param also
// checks the value.
const std::unordered_set<std::string> PAGINATION_FIELD_NAMES = {
    "page",      "pagenum", "pagenumber", "pageindex",  "pageidx",     "size", "pagesize", "page_size", "limit",
    "pagelimit", "offset",  "start",      "startindex", "start_index", "rows", "perpage",  "per_page",
};

// Response leaves with these names are left out of the value index, since a total or page count
// would match unrelated parameters by chance. Request-body leaves are not checked against this
// list.
const std::unordered_set<std::string> PAGINATOR_RESPONSE_LEAVES = {
    "total",     "totalpage", "totalpages",      "totalcount",   "totalnum", "totalrecords",
    "pagecount", "pages",     "recordsfiltered", "recordstotal", "count",
};

// Being listed here does not stop a field from matching. It only denies the field the two favours
// given to string foreign keys: the exemption from the frequency filter and the 0.85 confidence
// floor.
const std::unordered_set<std::string> ENUM_FIELD_NAMES = {
    "status",  "state",    "type",     "kind",    "category", "gender", "sex",      "level",  "grade",     "flag",
    "enabled", "disabled", "active",   "visible", "deleted",  "mode",   "method",   "action", "direction", "sort",
    "order",   "lang",     "language", "locale",  "timezone", "unit",   "currency", "color",  "theme",
};

const std::unordered_set<std::string> GENERIC_HOST_TOKENS = {
    "www",  "api",     "m",    "cdn",      "static", "assets", "upload", "files", "img", "images", "dev",
    "prod", "staging", "test", "internal", "com",    "cn",     "io",     "net",   "org", "co",
};

namespace {

// Compared exactly, case included, so only these spellings count. Digits sent as text, such as
// "1", are not in the set and are not low-entropy by this test.
const std::unordered_set<std::string> LOW_ENTROPY_TEXTS = {"Y", "N", "y", "n", "true", "false", "TRUE", "FALSE"};

// Put in front of the path of each value indexed from a request body. The frequency count, the
// summary and several confidence rules tell sent values from answered ones by this prefix alone.
constexpr std::string_view REQ_PREFIX = "req.";
constexpr std::string_view PATH_SEGMENT = "path_segment";

// Slots longer than this get their lookups precomputed; shorter ones are
// scanned, which costs no more than building the lookups would.
constexpr size_t SMALL_SLOT = 8;

bool is_request_path(std::string_view json_path) { return starts_with(json_path, REQ_PREFIX); }

std::string lower_leaf(std::string_view json_path) { return py_lower(leafroll::leaf_name(json_path)); }

// A recorded member as text: absent, null and other false-like values give "".
const Json& call_member(const Json& record, const char* key) {
  return required_member(record, key, [&] { return std::string("call record has no '") + key + "'"; });
}

// The result refers to the text inside the record, so the record must stay alive and unchanged
// while it is used. The type check comes first so that the error names the member.
const std::string& required_text(const Json& record, const char* key) {
  const Json& v = call_member(record, key);
  if (!v.is_string()) throw Error(std::string("call record member '") + key + "' is not a text");
  return v.get_ref<const std::string&>();
}

// The value cut toward zero as int64, saturating outside the range.
int64_t truncate_to_int64(double d) {
  // The upper literal rounds to 2^63 as a double, one more than int64 can hold, hence the >= test:
  // casting 2^63 itself would be undefined. NaN would slip past both comparisons, so callers check
  // std::isfinite first.
  double t = std::trunc(d);
  if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

// Expects plain decimal digits with an optional leading minus. from_chars leaves v untouched on
// overflow, so the sign of the text decides which end of the range is returned.
int64_t int64_of_decimal(const std::string& digits) {
  int64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec == std::errc::result_out_of_range)
    return digits[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return v;
}

// Exact decimal text of an integral, finite double of any size.
std::string exact_integer_text(double d) {
  // Below 9.0e18 the value fits int64, whose maximum is about 9.22e18, and to_string is exact.
  // Negative zero also comes out as "0" here, so it shares a key with zero.
  if (std::fabs(d) < 9.0e18) return std::to_string(static_cast<int64_t>(d));
  int exp = 0;
  double mant = std::frexp(std::fabs(d), &exp);  // |d| = mant * 2^exp, mant in [0.5, 1)
  // A double carries 53 significant bits, so scaling the mantissa by 2^53 gives a whole number
  // with nothing lost. The value is at least 9.0e18, so frexp yields an exponent of 63 or more and
  // at least 10 doublings remain.
  auto m = static_cast<uint64_t>(std::ldexp(mant, 53));
  exp -= 53;                    // |d| = m * 2^exp with exp > 0 here
  std::vector<uint32_t> limbs;  // base 1e9, least significant first
  while (m) {
    limbs.push_back(static_cast<uint32_t>(m % 1000000000u));
    m /= 1000000000u;
  }
  // Each pass doubles the whole number in place. A limb is at most 999999999, so twice that plus
  // the carry is at most 1999999999, and the carry is only ever 0 or 1.
  for (; exp > 0; --exp) {
    uint32_t carry = 0;
    for (uint32_t& limb : limbs) {
      uint64_t v = static_cast<uint64_t>(limb) * 2 + carry;
      limb = static_cast<uint32_t>(v % 1000000000u);
      carry = static_cast<uint32_t>(v / 1000000000u);
    }
    if (carry) limbs.push_back(carry);
  }
  std::string out = d < 0 ? "-" : "";
  // The top limb is printed without padding and every lower one with nine digits, or inner zeros
  // would vanish. For 2^64 the limbs are 709551616, 446744073 and 18, which print as
  // 18446744073709551616.
  out += std::to_string(limbs.back());
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09u", limbs[i]);
    out += buf;
  }
  return out;
}

bool is_python_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// Cheap exit for the common case of a word: a text whose first non-blank
// character cannot begin a number. Python reads a character outside ASCII
// only as the decimal digit or the space it is; anything else ends the
// number before it starts, whatever follows.
bool cannot_be_number(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_python_ascii_space(static_cast<unsigned char>(s[i]))) ++i;
  // An empty or blank-only text has nothing to parse, so it stays a text.
  if (i == s.size()) return py_isascii(s);
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Malformed UTF-8 gives false here, which leaves the decision to the full parse.
  if (c >= 0x80) {
    const Utf8Char first = decode_utf8_at(s, i);
    return first.valid && !py_isspace_cp(first.cp) && py_decimal_value_cp(first.cp) < 0;
  }
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return false;
  // The letters i and n are let through because inf and nan begin with them. A false result only
  // means that the full parsers must decide, so a word like "name" merely costs a parse.
  return c != 'i' && c != 'I' && c != 'n' && c != 'N';
}

bool float_is_nan(const Json& v) { return v.is_number_float() && std::isnan(v.get<double>()); }

// Expects a lower-cased leaf name: "id" and "data" rank 2, "orderid" ranks 1, "name" ranks 0.
// choose_for_path prefers the higher rank, and the rank is also the index into
// Summary::by_priority.
int source_priority(std::string_view lower_leaf_name) {
  if (lower_leaf_name == "id" || lower_leaf_name == "data") return 2;
  return ends_with(lower_leaf_name, "id") ? 1 : 0;
}

// Goes through decimal text, so the result is the double nearest to a two-digit decimal, the same
// one that a literal such as 0.85 gives. The confidence threshold is later compared with this
// rounded value.
double round2(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", d);
  return std::strtod(buf, nullptr);
}

}  // namespace

// ---- value keys ---------------------------------------------------------------------

ValueKey ValueKey::real(double d) {
  // The NaN and infinity tests must come first: infinity equals its own truncation, so it would
  // otherwise reach exact_integer_text, which needs a finite number.
  if (std::isnan(d)) return {Kind::Float, "nan"};
  if (std::isinf(d)) return {Kind::Float, d > 0 ? "inf" : "-inf"};
  // A whole-numbered double becomes an Integer key, so 5.0 in one call and 5 in another meet in
  // the same slot. Only fractions keep the Float kind.
  if (d == std::trunc(d)) return {Kind::Integer, exact_integer_text(d)};
  return {Kind::Float, float_repr(d)};
}

// The kind is mixed in because equal texts can belong to different keys: JSON null and the string
// "null" both have the text "null" but differ in kind.
size_t ValueKeyHash::operator()(const ValueKey& k) const {
  return std::hash<std::string>{}(k.text) * 31u + static_cast<size_t>(k.kind);
}

// Writes into the caller's key so that its text buffer can be reused over many leaves. Whatever
// the key held before is still there on entry, so each branch has to set both kind and text.
void normalize_value(const Json& value, ValueKey& out) {
  using Kind = ValueKey::Kind;
  switch (value.type()) {
    case Json::value_t::boolean:
      // Booleans share keys with numbers: true meets 1 and false meets 0.
      out.kind = Kind::Integer;
      out.text.assign(value.get<bool>() ? "1" : "0");
      return;
    case Json::value_t::number_integer:
      out.kind = Kind::Integer;
      out.text = std::to_string(value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out.kind = Kind::Integer;
      out.text = std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out = ValueKey::real(value.get<double>());
      return;
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      if (!cannot_be_number(s)) {
        // The integer reading is tried before the float one so that long identifiers keep every
        // digit; a double would merge neighbours above 2^53.
        if (auto digits = py_int_text(s)) {
          out = ValueKey::integer(std::move(*digits));
          return;
        }
        // A text that parses to infinity or NaN is not treated as a number. It falls through and
        // is keyed as the text it is.
        if (auto d = py_float(s); d && std::isfinite(*d)) {
          out = ValueKey::real(*d);
          return;
        }
      }
      out.kind = Kind::Text;
      out.text.assign(s);
      return;
    }
    case Json::value_t::null:
      out.kind = Kind::Other;
      out.text.assign("null");
      return;
    default:
      // Arrays and objects are keyed by their JSON text, under a kind of their own, so they cannot
      // collide with a string of the same spelling.
      out = {Kind::Other, dumps(value)};
      return;
  }
}

ValueKey normalize_value(const Json& value) {
  ValueKey key;
  normalize_value(value, key);
  return key;
}

// ---- coercions ---------------------------------------------------------------------------

int64_t coerce_int(const Json& value) {
  // Lenient by design of its branches: null, containers and unreadable text all give 0 instead of
  // an error, so a caller cannot tell a missing number from a real zero.
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      // Values above the int64 maximum are clamped, since a plain cast would turn them negative.
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // NaN and infinity give 0, whereas a finite value that is too large saturates at the nearer
      // end of the range.
      return std::isfinite(d) ? truncate_to_int64(d) : 0;
    }
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      // Reading the digits directly keeps them exact: "9007199254740993" would end in 2 if it went
      // through a double. Only text that is not an integer takes the float route.
      if (auto digits = py_int_text(s)) return int64_of_decimal(*digits);
      if (auto d = py_float(s); d && std::isfinite(*d)) return truncate_to_int64(*d);
      return 0;
    }
    default:
      return 0;
  }
}

// Unlike coerce_int, this does not filter out NaN or infinity. The 0.0 fallback covers only text
// that fails to parse, so code that orders by the result has to cope with NaN, as ValueSlot::add
// does.
double coerce_float(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return py_float(value.get_ref<const std::string&>()).value_or(0.0);
    default:
      return 0.0;
  }
}

bool is_pagination_param(std::string_view field, const Json& value) {
  // Both the name and the size of the value must fit: start=20 is paging, while start=1700000000
  // is not and may still be matched as an ordinary value.
  if (!PAGINATION_FIELD_NAMES.count(lower_leaf(field))) return false;
  int64_t n = 0;
  switch (value.type()) {
    case Json::value_t::number_integer:
      n = value.get<int64_t>();
      break;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() <= 1000;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      // The fraction is cut off before the range check, so 1000.9 still counts as paging and
      // 1001.0 does not.
      double t = std::trunc(d);
      return t >= 0 && t <= 1000;
    }
    case Json::value_t::string: {
      auto parsed = py_int(value.get_ref<const std::string&>());
      if (!parsed) return false;
      n = *parsed;
      break;
    }
    default:  // booleans, null, containers
      return false;
  }
  return n >= 0 && n <= 1000;
}

// Values so common that equality proves little: booleans, the numbers 0 to 3 and a few flag texts.
// A float must equal one of the four numbers exactly, so 2.5 does not qualify.
bool is_low_entropy_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return true;
    case Json::value_t::number_integer: {
      int64_t i = value.get<int64_t>();
      return i >= 0 && i <= 3;
    }
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() <= 3;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      return d == 0.0 || d == 1.0 || d == 2.0 || d == 3.0;
    }
    case Json::value_t::string:
      return LOW_ENTROPY_TEXTS.count(value.get_ref<const std::string&>()) > 0;
    default:
      return false;
  }
}

// ---- hosts and business clusters ---------------------------------------------------

std::set<std::string> host_tokens(std::string_view host) {
  std::set<std::string> tokens;
  std::string h = py_lower(py_strip(host));
  size_t i = 0;
  while (i < h.size()) {
    auto alnum = [&](size_t k) { return (h[k] >= 'a' && h[k] <= 'z') || (h[k] >= '0' && h[k] <= '9'); };
    while (i < h.size() && !alnum(i)) ++i;
    size_t start = i;
    bool digits_only = true;
    while (i < h.size() && alnum(i)) {
      digits_only = digits_only && h[i] >= '0' && h[i] <= '9';
      ++i;
    }
    // Only separators were left, so there is no piece to take and the outer loop ends.
    if (i == start) continue;
    std::string piece = h.substr(start, i - start);
    if (digits_only || GENERIC_HOST_TOKENS.count(piece)) continue;
    tokens.insert(std::move(piece));
  }
  return tokens;
}

bool same_business_cluster(std::string_view source_host, std::string_view target_host, std::string_view business_host) {
  std::string source = py_lower(source_host);
  std::string target = py_lower(target_host);
  if (source.empty() || target.empty()) return false;
  if (source == target) return true;
  std::set<std::string> business = host_tokens(business_host);
  // A business host made only of generic words or digits, such as an IP address, gives no tokens.
  // Then only identical hosts are taken as related.
  if (business.empty()) return false;
  std::set<std::string> source_tokens = host_tokens(source);
  std::set<std::string> target_tokens = host_tokens(target);
  for (const std::string& token : business)
    if (source_tokens.count(token) && target_tokens.count(token)) return true;
  return false;
}

// The third-party test comes before the cluster test, so a host judged third-party is refused even
// when it shares a token with the business host.
bool is_business_call(const Json& call, std::string_view business_host) {
  std::string host = py_lower(py_str_or_empty(jget(call, "host")));
  if (host.empty()) return false;
  if (domainsort::is_probable_third_party_host(host)) return false;
  // Without a known business host there is nothing to compare with, so every host that passed the
  // earlier tests is accepted.
  if (business_host.empty()) return true;
  return same_business_cluster(host, business_host, business_host);
}

std::string business_host_of(std::string_view base_url) {
  // The netloc of a URL: after "scheme://", up to the first "/", "?" or "#".
  std::string_view rest = base_url;
  size_t colon = rest.find(':');
  // The part before the colon is cut off only if it has the form of a scheme: a letter first, then
  // letters, digits, plus, minus or dot.
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme_ok = std::isalpha(static_cast<unsigned char>(rest[0])) != 0;
    for (size_t i = 0; i < colon && scheme_ok; ++i) {
      unsigned char c = static_cast<unsigned char>(rest[i]);
      scheme_ok = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (scheme_ok) rest = rest.substr(colon + 1);
  }
  if (!starts_with(rest, "//")) return "";
  rest = rest.substr(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return py_lower(rest);
}

// ---- value index --------------------------------------------------------------------------

std::string_view ValueIndex::intern(std::string_view json_path) {
  // The returned view points into paths_, so strings there must neither move nor be removed while
  // any entry is in use. Each distinct path is stored once, however many entries carry it.
  auto it = paths_.find(json_path);
  if (it == paths_.end()) it = paths_.emplace(json_path).first;
  return *it;
}

void ValueIndex::add(ValueKey key, int64_t call_id, int64_t call_seq, double call_ts, std::string_view json_path,
                     Json value) {
  // Interning matters because callers pass paths held in buffers that they overwrite for the next
  // leaf. The slot is created by the first entry for its key.
  slots_[std::move(key)].add({call_id, call_seq, call_ts, intern(json_path), std::move(value)});
}

const ValueSlot* ValueIndex::find(const ValueKey& key) const {
  auto it = slots_.find(key);
  return it == slots_.end() ? nullptr : &it->second;
}

// Lookups derived from a slot's entries. The positions are indexes into entries_, so they hold
// only until the next add, which discards the whole summary.
struct ValueSlot::Summary {
  // Lower-cased leaf name -> lowest seq of a response entry with that leaf.
  std::unordered_map<std::string, int64_t> response_leaf_min_seq;
  // Entry positions by source priority (0, 1, 2), ascending.
  std::vector<uint32_t> by_priority[3];
};

// These members are defaulted here, after Summary is complete, because destroying the owned
// summary needs its full type.
ValueSlot::ValueSlot() = default;
ValueSlot::~ValueSlot() = default;
ValueSlot::ValueSlot(ValueSlot&&) noexcept = default;
ValueSlot& ValueSlot::operator=(ValueSlot&&) noexcept = default;

// Keeps two flags that say whether sequence numbers and times have so far never decreased.
// Sequences 3, 5, 5 keep the order; a following 4 ends it for good. earlier_candidates relies on
// the flags to choose binary search.
void ValueSlot::add(ValueEntry entry) {
  if (!entries_.empty()) {
    const ValueEntry& last = entries_.back();
    seq_ordered_ = seq_ordered_ && last.call_seq <= entry.call_seq;
    // NaN times compare false, so they end the ordering as they should.
    ts_ordered_ = ts_ordered_ && last.call_ts <= entry.call_ts;
  } else {
    // A NaN is not equal to itself, so a first entry with a NaN time already marks the slot as
    // unordered by time.
    ts_ordered_ = entry.call_ts == entry.call_ts;
  }
  entries_.push_back(std::move(entry));
  summary_.reset();
}

// Built on first use and kept until the next add. The first call writes the cached summary even
// though the slot is const.
const ValueSlot::Summary& ValueSlot::summary() const {
  if (summary_) return *summary_;
  auto s = std::make_unique<Summary>();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ValueEntry& e = entries_[i];
    std::string leaf = lower_leaf(e.json_path);
    // Request entries are ranked as well, since a sent value can be a source. Only the leaf map
    // below is limited to responses.
    s->by_priority[source_priority(leaf)].push_back(static_cast<uint32_t>(i));
    if (is_request_path(e.json_path)) continue;
    auto [it, fresh] = s->response_leaf_min_seq.emplace(std::move(leaf), e.call_seq);
    // The minimum is taken explicitly because entries need not arrive in sequence order.
    if (!fresh) it->second = std::min(it->second, e.call_seq);
  }
  summary_ = std::move(s);
  return *summary_;
}

namespace {

// Lower-cased leaf names by path: a session repeats the same few thousand
// paths in every response, so each is taken apart once.
class LeafNames {
 public:
  // The returned reference stays valid as the cache grows, because an unordered_map does not move
  // its elements when it rehashes.
  const std::string& lower(const std::string& path) {
    auto it = cache_.find(path);
    if (it == cache_.end()) it = cache_.emplace(path, lower_leaf(path)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string> cache_;
};

}  // namespace

// Collects values from business calls that succeeded. With `wanted` given, only values with those
// keys are stored; null stores every usable value. Entries are added in the order of `calls`, so a
// list sorted by seq gives slots that can be searched by bisection.
ValueIndex build_value_index(const Json& calls, std::string_view business_host, const ValueKeySet* wanted) {
  ValueIndex index;
  if (!calls.is_array()) return index;
  // About one new value per call is typical; growing the table step by step
  // would touch every node again at each rehash.
  index.reserve(wanted ? std::min(wanted->size(), calls.size() * 2) : calls.size() * 2);
  LeafNames leaves;
  ValueKey key;  // one buffer for the keys of all leaves, most of which are left out
  std::string path, request_path;
  for (const Json& call : calls) {
    if (!is_business_call(call, business_host)) continue;
    const Json& status = call_member(call, "status_code");
    if (!status.is_number() && !status.is_boolean()) throw Error("call record member 'status_code' is not a number");
    double code = as_double(status);
    // Written as a negated range so that a NaN status is skipped too. A call outside 200 to 299
    // contributes neither its response nor its request values.
    if (!(code >= 200 && code < 300)) continue;
    const Json& raw_ts = jget(call, "timestamp");
    const int64_t id = coerce_int(call_member(call, "id"));
    const int64_t seq = coerce_int(call_member(call, "seq"));
    const double ts = py_truthy(raw_ts) ? coerce_float(raw_ts) : 0.0;
    // NaN equals nothing, so it can never be a source.
    auto source_key = [&](const Json& value) {
      if (leafroll::is_trivial(value) || float_is_nan(value)) return false;
      normalize_value(value, key);
      return !wanted || wanted->count(key) > 0;
    };

    const Json& response = jget(call, "response_body");
    if (!response.is_null()) {
      path.clear();
      auto add_response_leaf = [&](const std::string& leaf_path, const Json& value) {
        // The value test runs first since it rejects most leaves when `wanted` is given, so the
        // name lookup is needed only for the few that remain.
        if (!source_key(value) || PAGINATOR_RESPONSE_LEAVES.count(leaves.lower(leaf_path))) return;
        index.add(key, id, seq, ts, leaf_path, value);
      };
      leafroll::for_each_leaf(response, path, leafroll::FLATTEN_DEPTH, add_response_leaf);
    }
    // String foreign keys (a dictType, say) may only ever be sent, never
    // answered, so object request bodies are sources too.
    const Json& request = jget(call, "request_body");
    // A body that is an array or a bare value adds nothing; collect_targets draws the same line
    // for the values to be matched.
    if (request.is_object()) {
      path.clear();
      auto add_request_leaf = [&](const std::string& leaf_path, const Json& value) {
        if (!source_key(value)) return;
        // The prefixed path is built in a second buffer, which leaves the path that the walk is
        // still using untouched.
        request_path.assign(REQ_PREFIX);
        request_path += leaf_path;
        index.add(key, id, seq, ts, request_path, value);
      };
      leafroll::for_each_leaf(request, path, leafroll::FLATTEN_DEPTH, add_request_leaf);
    }
  }
  return index;
}

// Counts in how many distinct calls a value was answered, not how often it occurs: entries from
// calls 4, 4 and 7 give 2. A value seen only in request bodies gets 0.
ValueFreq compute_value_frequency(const ValueIndex& value_index) {
  ValueFreq freq;
  freq.reserve(value_index.size());
  std::vector<int64_t> ids;
  for (const auto& [key, slot] : value_index) {
    ids.clear();
    for (const ValueEntry& e : slot.entries())
      if (!is_request_path(e.json_path)) ids.push_back(e.call_id);
    // std::unique merges only neighbours, so equal ids must be adjacent. Ids usually arrive in
    // order, and the check then saves the sort.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    freq.emplace(key, static_cast<int64_t>(std::unique(ids.begin(), ids.end()) - ids.begin()));
  }
  return freq;
}

int64_t frequency_of(const ValueFreq& value_freq, const ValueKey& key) {
  auto it = value_freq.find(key);
  return it == value_freq.end() ? 0 : it->second;
}

// The map holds pointers into `calls`, which must outlive it and must not be changed meanwhile.
// When an id occurs twice, the later call wins.
CallMap build_call_map(const Json& calls) {
  CallMap map;
  if (!calls.is_array()) return map;
  map.reserve(calls.size());
  for (const Json& call : calls) map[coerce_int(jget(call, "id"))] = &call;
  return map;
}

// ---- confidence rules ----------------------------------------------------------------

bool field_name_related(std::string_view target, std::string_view source) {
  // Strips trailing i and d letters, then trailing underscores, so "user_id" and "userId" both
  // become "user".
  auto stem = [](std::string_view name) {
    std::string s = py_lower(name);
    while (!s.empty() && (s.back() == 'i' || s.back() == 'd')) s.pop_back();
    while (!s.empty() && s.back() == '_') s.pop_back();
    return s;
  };
  std::string t = stem(target), s = stem(source);
  if (t == s) return true;
  // A suffix is enough: "buyer_user_id" gives "buyer_user", which ends in "user". The name "id"
  // has an empty stem, and as every text ends with the empty text, it is related to any name.
  if (ends_with(t, s) || ends_with(s, t)) return true;
  auto squeeze = [](const std::string& x) {
    std::string out;
    for (char c : x)
      if (c != '_' && c != '-') out += c;
    return out;
  };
  // Separators are removed last, so that "order_item_id" and "orderItemId" meet as "orderitem".
  // The emptiness check keeps names made only of separators from counting as equal.
  std::string ts = squeeze(t), ss = squeeze(s);
  return !ts.empty() && ts == ss;
}

// The integer test also covers unsigned numbers in this JSON library. Null, arrays and objects
// come out as "unknown".
std::string infer_value_type(const Json& value) {
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "float";
  if (value.is_string()) return "string";
  return "unknown";
}

// Rules run in a fixed order on one running score; a max raises it, a min lowers it, and a later
// rule can undo an earlier one, so reordering changes results. Take query field user_id, source
// leaf id, value 12345, one candidate, unrelated resources, same host: 0.6, then 0.9 for related
// names, then 1.0 for the id rule. With value 42 the short-integer rule brings it down to 0.3.
Confidence compute_confidence(std::string_view target_field, std::string_view source_field, const Json& value,
                              int64_t value_count, const Json& target_call, const Json& source_call,
                              std::string_view business_host, std::string_view target_location) {
  const std::string target_leaf = leafroll::leaf_name(target_field);
  const std::string source_leaf = leafroll::leaf_name(source_field);
  const std::string tl = py_lower(target_leaf);
  const std::string sl = py_lower(source_leaf);
  const std::string target_resource = slugsmith::extract_resource_name(required_text(target_call, "path"));
  const std::string source_resource = slugsmith::extract_resource_name(required_text(source_call, "path"));
  const std::string target_host = py_lower(py_str_or_empty(jget(target_call, "host")));
  const std::string source_host = py_lower(py_str_or_empty(jget(source_call, "host")));
  const bool at_path = target_location == PATH_SEGMENT;
  const bool from_request = is_request_path(source_field);
  const bool related = field_name_related(target_leaf, source_leaf);
  const bool target_ends_id = ends_with(tl, "id");

  Confidence c;
  // A reference to the result's own member, so each rule writes directly into what is returned.
  double& cur = c.value;
  auto line = [&c](std::string text) { c.explain.push_back(std::move(text)); };

  cur = 0.6;
  line("base=0.6");
  if (tl == sl) {
    cur = 1.0;
    line("field_name_exact_match → 1.0");
  } else if (related) {
    cur = 0.9;
    line("field_name_related(" + py_repr_str(target_leaf) + ", " + py_repr_str(source_leaf) + ") → 0.9");
  }
  // The leaf "data" counts like "id" because some responses carry a new identifier as the entire
  // payload, as in {"data": 17}.
  if (target_ends_id && (sl == "data" || sl == "id")) {
    cur = 1.0;
    line("target_ends_id + source_is_data/id → 1.0");
  }
  if (source_field == "data" && target_ends_id) {
    cur = 1.0;
    line("source==data + target_ends_id → 1.0");
  }
  // value_count is the number of earlier candidate entries, not the session-wide frequency. Two or
  // three leave the score as it is; from four on even an exact name match falls to 0.5, unless a
  // later rule lifts it again.
  if (value_count == 1) {
    cur = std::max(cur, 0.8);
    line("value_count==1 → max(cur, 0.8)");
  } else if (value_count > 3) {
    cur = std::min(cur, 0.5);
    line("value_count==" + std::to_string(value_count) + ">3 → min(cur, 0.5)");
  }
  if (at_path && !from_request) {
    cur = std::max(cur, 0.85);
    line("path_segment ← 前驱响应值（资源 id）→ max(cur, 0.85)");
  }
  // Nearly the same conditions as string_fk in match_call_params. That exemption lets frequent
  // values through, and this floor lifts them back above the 0.5 cap for more than three
  // candidates.
  if (!at_path && value.is_string() && cp_len(value.get_ref<const std::string&>()) >= 3 &&
      !is_low_entropy_value(value) && !from_request && tl == sl && !ENUM_FIELD_NAMES.count(tl)) {
    cur = std::max(cur, 0.85);
    line("string_fk 同名外键 ← 前驱响应值 → max(cur, 0.85)");
  }
  // This cap applies to path segments too, so a segment of 3 falls to 0.3, while 42 keeps its 0.85
  // because the short-integer rule exempts paths.
  if (value.is_boolean() || is_low_entropy_value(value)) {
    cur = std::min(cur, 0.3);
    line("low_entropy_value(" + py_repr(value) + ") → min(cur, 0.3)");
  } else if (value.is_number_integer() && !at_path &&
             (value.is_number_unsigned() ? value.get<uint64_t>() < 100
                                         : value.get<int64_t>() > -100 && value.get<int64_t>() < 100)) {
    // Reached for whole numbers from -99 to 99. Unsigned values are compared in their own type, as
    // a huge one converted to int64 could turn into a small negative number and pass for short.
    cur = std::min(cur, 0.3);
    line("short_int(" + py_str(value) + ") → min(cur, 0.3)");
  }
  // An id field is expected to carry digits, so "12345" keeps its score while a text with any
  // other character is capped at 0.4.
  if (value.is_string() && !py_isdigit(value.get_ref<const std::string&>()) && target_ends_id) {
    cur = std::min(cur, 0.4);
    line("str_value_for_id_field → min(cur, 0.4)");
  }
  // Creating a resource and then reading, changing or deleting it is the strongest evidence. The
  // score goes to 1.0 even if a cap above had lowered it, for instance for a small id such as 2.
  if (target_resource == source_resource) {
    const Json& source_method = call_member(source_call, "method");
    if (source_method.is_string() && source_method.get_ref<const std::string&>() == "POST") {
      const Json& target_method = call_member(target_call, "method");
      if (target_method.is_string()) {
        const std::string& m = target_method.get_ref<const std::string&>();
        if (m == "DELETE" || m == "PUT" || m == "GET") {
          cur = std::max(cur, 1.0);
          line("same_resource POST→DELETE/PUT/GET → max(cur, 1.0)");
        }
      }
    }
  }
  // Applies only to different hosts, since calls on one host are not cross-service. The floor of
  // 0.7 also overrides the earlier caps.
  if (target_host != source_host && same_business_cluster(target_host, source_host, business_host)) {
    cur = std::max(cur, 0.7);
    line("cross-service same_business_cluster → max(cur, 0.7)");
  }
  // Comes after the POST rule on purpose of order: a pair just raised to 1.0 drops to 0.45 when
  // both field names are unrelated. Path segments are spared, as their field names are only
  // positions like path[2].
  if (!source_host.empty() && source_host == target_host && target_resource == source_resource &&
      !target_resource.empty() && !at_path && !from_request && !related && tl != sl) {
    cur = std::min(cur, 0.45);
    line("same_host+same_resource+unrelated_fields → min(cur, 0.45)");
  }
  cur = std::min(cur, 1.0);
  return c;
}

// ---- link matching -----------------------------------------------------------------------

namespace {

// `location` points to a string literal, so it needs no owner. `value` is a copy and does not
// depend on the call record.
struct MatchTarget {
  const char* location;
  std::string field;
  Json value;
};

// The call's match targets in order: query parameters, body fields, numeric
// path segments. A call without a text `path` is an error, unless
// `path_required` is false: then it just has no path segments.
std::vector<MatchTarget> collect_targets(const Json& call, bool path_required = true) {
  std::vector<MatchTarget> targets;
  const Json& query = jget(call, "query_params");
  if (query.is_object())
    for (auto it = query.begin(); it != query.end(); ++it) targets.push_back({"query_param", it.key(), it.value()});
  const Json& body = jget(call, "request_body");
  if (body.is_object())
    for (leafroll::JsonLeaf& leaf : leafroll::flatten_json(body))
      targets.push_back({"body_field", std::move(leaf.path), std::move(leaf.value)});
  const Json& raw_path = jget(call, "path");
  if (!path_required && !raw_path.is_string()) return targets;
  // Outer slashes are removed before counting, so segment numbers start at the first real piece:
  // in /api/orders/42/ the 42 is path[2].
  std::string path = py_strip_chars(required_text(call, "path"), "/");
  size_t number = 0, start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view piece = std::string_view(path).substr(start, slash == std::string::npos ? slash : slash - start);
    // Only pieces made entirely of decimal digits become targets; a piece like "v2" is passed over
    // but still counts in the numbering.
    if (py_isdecimal(piece)) {
      std::string digits = py_int_text(piece).value_or("0");
      Json v;
      uint64_t u = 0;
      // Three tiers by size: up to 2^63-1 the value is stored signed, up to 2^64-1 unsigned, and
      // beyond that as a double, which may round.
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (res.ec == std::errc() && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        v = static_cast<int64_t>(u);
      else if (res.ec == std::errc())
        v = u;
      else
        v = std::strtod(digits.c_str(), nullptr);  // beyond the value model's integers
      targets.push_back({"path_segment", "path[" + std::to_string(number) + "]", std::move(v)});
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
    ++number;
  }
  return targets;
}

// Containers, trivial values and paging parameters are never matched.
bool worth_matching(const MatchTarget& t) {
  const Json& raw = t.value;
  if (raw.is_array() || raw.is_object()) return false;
  return !leafroll::is_trivial(raw) && !is_pagination_param(t.field, raw);
}

// A number or boolean that is not found as itself is looked up as its text.
bool looked_up_as_text(const Json& raw) { return raw.is_number() || raw.is_boolean(); }

// Is there an earlier response entry whose leaf equals the target's leaf?
bool has_same_named_earlier_response(const ValueSlot& slot, const std::string& target_leaf, int64_t position) {
  const auto& entries = slot.entries();
  if (entries.size() > SMALL_SLOT) {
    // The lowest sequence number answers the question by itself: if that one is not before the
    // position, no entry with this leaf is. Like the scan below, this expects a lower-cased target
    // leaf and ignores the time window.
    const auto& first = slot.summary().response_leaf_min_seq;
    auto it = first.find(target_leaf);
    return it != first.end() && it->second < position;
  }
  for (const ValueEntry& e : entries)
    if (!is_request_path(e.json_path) && e.call_seq < position && lower_leaf(e.json_path) == target_leaf) return true;
  return false;
}

// The candidates left after the earlier-call and time-window filters, as a
// range of entry positions when the slot's order allows, else as a list.
struct Candidates {
  // Either the half-open range [lo, hi) or the list `picked` is in force, never both. `contiguous`
  // says which, and readers must check it before using either.
  bool contiguous = true;
  size_t lo = 0, hi = 0;
  std::vector<uint32_t> picked;
  size_t count() const { return contiguous ? hi - lo : picked.size(); }
};

Candidates earlier_candidates(const ValueSlot& slot, int64_t position, double target_ts, double window) {
  const auto& entries = slot.entries();
  // The window applies only if it is positive and the call has a positive time; otherwise sequence
  // order alone decides. With window 60 and target time 1000, an entry at 930 is too old and one
  // at 950 stays.
  const bool windowed = window > 0 && target_ts > 0;
  auto in_window = [&](const ValueEntry& e) { return target_ts - e.call_ts <= window; };
  Candidates c;
  // Bisection needs entries ordered by sequence and, when the window applies, by time as well.
  // With both, the entries that are too old form a prefix and the later calls a suffix, so a range
  // is enough.
  if (slot.seq_ordered() && (!windowed || slot.ts_ordered())) {
    auto end = std::lower_bound(entries.begin(), entries.end(), position,
                                [](const ValueEntry& e, int64_t pos) { return e.call_seq < pos; });
    // The comparison is strict, so values of the call itself and of calls with the same sequence
    // number are never candidates.
    c.hi = static_cast<size_t>(end - entries.begin());
    if (windowed)
      c.lo = static_cast<size_t>(
          std::partition_point(entries.begin(), end, [&](const ValueEntry& e) { return !in_window(e); }) -
          entries.begin());
    if (c.lo > c.hi) c.lo = c.hi;
    return c;
  }
  // Without that order, each entry is tested on its own and the survivors are listed in slot
  // order.
  c.contiguous = false;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].call_seq < position && (!windowed || in_window(entries[i])))
      c.picked.push_back(static_cast<uint32_t>(i));
  return c;
}

// The most recent earlier call; the first of its entries on ties.
size_t choose_latest(const ValueSlot& slot, const Candidates& c) {
  const auto& entries = slot.entries();
  if (c.contiguous) {
    // Needs at least one candidate. A range implies ascending sequence numbers, so the last entry
    // belongs to the latest call, and the bisection then steps back to the first entry with that
    // number.
    int64_t best = entries[c.hi - 1].call_seq;
    auto first = std::lower_bound(entries.begin() + static_cast<long>(c.lo), entries.begin() + static_cast<long>(c.hi),
                                  best, [](const ValueEntry& e, int64_t seq) { return e.call_seq < seq; });
    return static_cast<size_t>(first - entries.begin());
  }
  size_t best = c.picked.front();
  // The strict comparison keeps the first of several entries with the same sequence number, in
  // line with the range case.
  for (uint32_t i : c.picked)
    if (entries[i].call_seq > entries[best].call_seq) best = i;
  return best;
}

// For a path segment: an id-like source first (id/data, then *id), then the
// most recent call; the first in candidate order on ties.
size_t choose_for_path(const ValueSlot& slot, const Candidates& c) {
  const auto& entries = slot.entries();
  if (c.contiguous && entries.size() > SMALL_SLOT) {
    const auto& summary = slot.summary();
    for (int p = 2; p >= 0; --p) {
      const auto& list = summary.by_priority[p];
      // Each priority list holds ascending positions, so two bisections cut it down to the
      // candidates in [lo, hi). The first non-empty list, from priority 2 downwards, decides.
      auto lo = std::lower_bound(list.begin(), list.end(), static_cast<uint32_t>(c.lo));
      auto hi = std::lower_bound(list.begin(), list.end(), static_cast<uint32_t>(c.hi));
      if (lo == hi) continue;
      int64_t best = entries[*(hi - 1)].call_seq;
      auto first = std::lower_bound(lo, hi, best, [&](uint32_t i, int64_t seq) { return entries[i].call_seq < seq; });
      return *first;
    }
  }
  std::vector<uint32_t> order = c.picked;
  if (c.contiguous)
    for (size_t i = c.lo; i < c.hi; ++i) order.push_back(static_cast<uint32_t>(i));
  size_t best = order.front();
  // Starting below the lowest real priority makes the first candidate win its comparison, so
  // `best` and `best_priority` belong together from then on.
  int best_priority = -1;
  for (uint32_t i : order) {
    int p = source_priority(lower_leaf(entries[i].json_path));
    if (p > best_priority || (p == best_priority && entries[i].call_seq > entries[best].call_seq)) {
      best = i;
      best_priority = p;
    }
  }
  return best;
}

}  // namespace

// Gives each target at most one link: look up its value, drop values that are too frequent, keep
// earlier calls, choose one source, then score it. The index, the frequencies and the call map
// must all come from the same list of calls.
Json match_call_params(const Json& call, const ValueIndex& value_index, const ValueFreq& value_freq,
                       double freq_threshold, const CallMap& call_map, double time_window_seconds, bool explain,
                       std::string_view business_host) {
  Json links = Json::array();
  std::vector<MatchTarget> targets = collect_targets(call);
  const int64_t position = coerce_int(jget(call, "seq"));
  const Json& raw_ts = jget(call, "timestamp");
  const double target_ts = py_truthy(raw_ts) ? coerce_float(raw_ts) : 0.0;

  for (MatchTarget& t : targets) {
    if (!worth_matching(t)) continue;
    const Json& raw = t.value;

    const ValueKey key = normalize_value(raw);
    // NaN equals nothing, so it is not looked up by its own key, although it has one.
    const ValueSlot* slot = float_is_nan(raw) ? nullptr : value_index.find(key);
    if (!slot && looked_up_as_text(raw)) {
      ValueKey as_text = normalize_value(Json(py_str(raw)));
      // The second lookup is skipped when the text leads to the same key, as it does for ordinary
      // integers. It matters for booleans, which are keyed as 1 or 0 rather than by their text.
      if (!(as_text == key)) slot = value_index.find(as_text);
    }
    if (!slot || slot->entries().empty()) continue;

    const std::string target_leaf = lower_leaf(t.field);
    // PATH_SEGMENT is a string_view, so this compares characters and not the addresses of two
    // literals.
    const bool at_path = t.location == PATH_SEGMENT;
    bool string_fk = false;
    if (!at_path && raw.is_string() && cp_len(raw.get_ref<const std::string&>()) >= 3 && !is_low_entropy_value(raw) &&
        !ENUM_FIELD_NAMES.count(target_leaf))
      string_fk = has_same_named_earlier_response(*slot, target_leaf, position);
    // Values answered in too many calls are dropped as coincidence. Path segments and string
    // foreign keys are exempt, and a threshold of 1 or less switches the filter off, since in a
    // tiny session it would reject every answered value.
    if (!at_path && !string_fk && freq_threshold > 1 &&
        static_cast<double>(frequency_of(value_freq, key)) >= freq_threshold)
      continue;

    Candidates cands = earlier_candidates(*slot, position, target_ts, time_window_seconds);
    // Both choosers read the first or last candidate without checking, so an empty set must stop
    // here.
    if (cands.count() == 0) continue;
    const ValueEntry& source = slot->entries()[at_path ? choose_for_path(*slot, cands) : choose_latest(*slot, cands)];

    // Fails loudly when the index names a call that the map does not know, which means the two
    // were built from different lists.
    auto source_call = call_map.find(source.call_id);
    if (source_call == call_map.end() || !source_call->second)
      throw Error("source call " + std::to_string(source.call_id) + " is not among the session's calls");
    Confidence conf = compute_confidence(t.field, source.json_path, raw, static_cast<int64_t>(cands.count()), call,
                                         *source_call->second, business_host, t.location);

    Json link = Json::object();
    link["target_call_id"] = coerce_int(jget(call, "id"));
    link["source_call_id"] = source.call_id;
    link["target_location"] = t.location;
    link["target_field"] = t.field;
    // Copied into a string because the entry's path is only a view into the index, and the link
    // outlives the index.
    link["source_field"] = std::string(source.json_path);
    link["matched_value"] = raw;
    link["confidence"] = round2(conf.value);
    if (explain) link["_explain"] = conf.explain;
    links.push_back(std::move(link));
  }
  return links;
}

// Must apply the same targets, filter and keys as match_call_params. A key missing here is never
// indexed, and its link would silently disappear.
ValueKeySet wanted_value_keys(const Json& calls, std::string_view business_host) {
  ValueKeySet wanted;
  if (!calls.is_array()) return wanted;
  for (const Json& call : calls) {
    if (!is_business_call(call, business_host)) continue;
    for (const MatchTarget& t : collect_targets(call, /*path_required=*/false)) {
      if (!worth_matching(t)) continue;
      if (!float_is_nan(t.value)) wanted.insert(normalize_value(t.value));
      // The text key is added regardless, because it is not yet known whether the lookup by the
      // value itself will succeed.
      if (looked_up_as_text(t.value)) wanted.insert(normalize_value(Json(py_str(t.value))));
    }
  }
  return wanted;
}

// ---- the computation of one session ---------------------------------------------------

Json find_dependencies(const Json& calls, const DetectOptions& options, const CallMap& call_map) {
  // Runs the whole detection for one session: find the business host, collect the sent values,
  // index where they occur, count them, then match call by call. `call_map` must have been built
  // from these same `calls`, as it supplies the source records for scoring.
  Json kept = Json::array();
  if (!calls.is_array() || calls.empty()) return kept;
  const std::string business_host = business_host_of(domainsort::infer_primary_base_url(calls));
  // Only values that some call sends can be the source of a link: a large
  // body is scanned, not copied into the index.
  const ValueKeySet wanted = wanted_value_keys(calls, business_host);
  const ValueIndex index = build_value_index(calls, business_host, &wanted);
  const ValueFreq freq = compute_value_frequency(index);
  // The share is taken of all calls, including those that are later skipped as foreign. With 200
  // calls and a share of 0.2, a value answered in 40 or more calls is too frequent.
  const double freq_threshold = static_cast<double>(calls.size()) * options.high_freq_threshold;
  for (const Json& call : calls) {
    if (!is_business_call(call, business_host)) continue;
    Json links = match_call_params(call, index, freq, freq_threshold, call_map, options.time_window_seconds,
                                   options.explain, business_host);
    for (Json& link : links)
      if (link["confidence"].get<double>() >= options.confidence_threshold) kept.push_back(std::move(link));
  }
  return kept;
}

// The temporary map lives until the inner call returns, which is long enough because the links
// hold copies and no pointers into it.
Json find_dependencies(const Json& calls, const DetectOptions& options) {
  return find_dependencies(calls, options, build_call_map(calls));
}

// Clearing and inserting form one transaction, so after an error the session has its old links and
// not a part of the new ones. An empty list simply removes the old links.
void replace_param_links(db::Connection& conn, int64_t session_id, const Json& links) {
  try {
    db::clear_param_links(conn, session_id, /*commit=*/false);
    for (const Json& link : links) {
      db::ParamLinkFields fields;
      // A text member of the wrong type throws here, after the old links were cleared, and the
      // handler below then rolls the clearing back.
      fields.target_location = jget(link, "target_location").get<std::string>();
      fields.target_field = jget(link, "target_field").get<std::string>();
      fields.source_field = jget(link, "source_field").get<std::string>();
      fields.matched_value = jget(link, "matched_value");
      fields.confidence = as_double(jget(link, "confidence"));
      db::insert_param_link(conn, session_id, coerce_int(jget(link, "target_call_id")),
                            coerce_int(jget(link, "source_call_id")), fields, /*commit=*/false);
    }
    // The single commit for all steps above; each of them was told not to commit by itself.
    conn.commit();
  } catch (...) {
    // The first error is the one to report; a failing rollback adds nothing,
    // and closing the connection discards the transaction anyway.
    try {
      conn.rollback();
    } catch (const db::DatabaseError&) {
    }
    // The inner handler has finished by now, so this rethrows the error that began the rollback.
    throw;
  }
}

}  // namespace velkin::chainfinder
