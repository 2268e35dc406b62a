// Python face of the recorder: velkin._native.inproc (the in-process recorder
// that the generated project's conftest drives) and velkin._native.normalize
// (the request normalisation shared with the proxy recorder).
//
// Locking rule: Python objects are read while the interpreter lock is held;
// it is released before the recorder's own lock is taken, and nothing under
// the recorder's lock calls into Python. Log records produced under that lock
// come back in a LogBatch and are handed to Python's logging afterwards.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/inproc.hpp"
#include "recorder/normalize.hpp"
#include "support/text.hpp"

namespace py = pybind11;

namespace velkin::pybind {
namespace {

using inproc::Exchange;
using inproc::InProcessRecorder;
using inproc::LogBatch;
using inproc::LogRecord;

// The Python class of store errors raised by start(), set at registration.
PyObject* g_database_error = nullptr;

// ---- value conversion ----------------------------------------------------------------

py::object to_py(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(v.get<bool>());
    case Json::value_t::number_integer:
      return py::int_(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return py::int_(v.get<uint64_t>());
    case Json::value_t::number_float:
      return py::float_(v.get<double>());
    case Json::value_t::string:
      return py::str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      py::list out;
      for (const Json& item : v) out.append(to_py(item));
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (auto it = v.begin(); it != v.end(); ++it) out[py::str(it.key())] = to_py(it.value());
      return out;
    }
    default:
      return py::none();
  }
}

// Python text as UTF-8; lone surrogates (which UTF-8 cannot carry) become "?".
std::string text_of(py::handle s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (data) return std::string(data, static_cast<size_t>(size));
  PyErr_Clear();
  py::bytes encoded = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "replace"));
  if (!encoded) throw py::error_already_set();
  return std::string(encoded);
}

// str(value) as UTF-8.
std::string str_of(py::handle v) {
  if (PyUnicode_Check(v.ptr())) return text_of(v);
  return text_of(py::str(v));
}

Json from_py(py::handle h) {
  if (h.is_none()) return nullptr;
  if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
  if (PyLong_Check(h.ptr())) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow == 0) return static_cast<int64_t>(value);
    return PyLong_AsDouble(h.ptr());
  }
  if (PyFloat_Check(h.ptr())) return PyFloat_AsDouble(h.ptr());
  if (PyUnicode_Check(h.ptr())) return text_of(h);
  if (PyDict_Check(h.ptr())) {
    Json out = Json::object();
    for (auto item : py::reinterpret_borrow<py::dict>(h)) out[str_of(item.first)] = from_py(item.second);
    return out;
  }
  if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) {
    Json out = Json::array();
    for (auto item : h) out.push_back(from_py(item));
    return out;
  }
  return str_of(h);
}

std::vector<std::string> text_list(py::handle items) {
  std::vector<std::string> out;
  if (items.is_none()) return out;
  if (PyUnicode_Check(items.ptr())) {  // a lone text is one prefix, not its letters
    out.push_back(text_of(items));
    return out;
  }
  for (auto item : items) out.push_back(str_of(item));
  return out;
}

std::optional<std::string> optional_text(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return str_of(v);
}

// ---- the three readers of the HTTP client's objects -----------------------------------

// Attribute names made once: every exchange reads the same dozen attributes.
struct Names {
  PyObject* request = PyUnicode_InternFromString("request");
  PyObject* url = PyUnicode_InternFromString("url");
  PyObject* method = PyUnicode_InternFromString("method");
  PyObject* headers = PyUnicode_InternFromString("headers");
  PyObject* body = PyUnicode_InternFromString("body");
  PyObject* status_code = PyUnicode_InternFromString("status_code");
  PyObject* elapsed = PyUnicode_InternFromString("elapsed");
  PyObject* total_seconds = PyUnicode_InternFromString("total_seconds");
  PyObject* encoding = PyUnicode_InternFromString("encoding");
  PyObject* content = PyUnicode_InternFromString("content");
  PyObject* store = PyUnicode_InternFromString("_store");
};

const Names& names() {
  static const Names* n = new Names();  // lives as long as the interpreter
  return *n;
}

// obj.name, raising like Python.
py::object attr(py::handle obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// getattr(obj, name, None).
py::object attr_or_none(py::handle obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

std::string latin1_text(py::handle b) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_Check(b.ptr())) {
    PyBytes_AsStringAndSize(b.ptr(), &data, &size);
  } else {
    data = PyByteArray_AsString(b.ptr());
    size = PyByteArray_Size(b.ptr());
  }
  return decode_latin1(std::string_view(data, static_cast<size_t>(size)));
}

bool is_bytes_like(py::handle v) { return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()); }

std::string header_piece(py::handle v) {
  if (v.is_none()) return "";
  if (is_bytes_like(v)) return latin1_text(v);
  return str_of(v);
}

// The UTF-8 form Python keeps of a text, without a copy; false (and no error
// set) when Python cannot give one (lone surrogates: use text_of).
bool utf8_view(py::handle s, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

// One key-value item into `out`; an item that cannot be converted is skipped.
// Texts are read in place; only bytes, lists and other objects are converted.
void add_header_item(inproc::HeaderList& out, py::handle k, py::handle v) {
  std::string key_owned, value_owned;
  std::string_view key, value;
  try {
    if (!PyUnicode_Check(k.ptr()) || !utf8_view(k, key)) {
      key_owned = is_bytes_like(k) ? latin1_text(k) : str_of(k);
      key = key_owned;
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
      bool first = true;
      for (auto element : v) {
        if (!first) value_owned += ", ";
        first = false;
        value_owned += header_piece(element);
      }
      value = value_owned;
    } else if (!PyUnicode_Check(v.ptr()) || !utf8_view(v, value)) {
      value_owned = header_piece(v);
      value = value_owned;
    }
  } catch (const py::error_already_set&) {
    return;
  }
  if (key.empty()) return;
  out.add(key, value);
}

// A class of a module that may be missing (null then), looked up once.
// Guarded by the GIL, not by a static initialiser: the import gives the GIL
// up, and a thread that holds it while waiting on the initialiser's guard
// would deadlock the first exchanges of several threads.
PyObject* optional_class(PyObject*& slot, bool& looked_up, const char* module, const char* name) {
  if (looked_up) return slot;
  PyObject* found = nullptr;
  try {
    found = py::object(py::module_::import(module).attr(name)).release().ptr();
  } catch (const py::error_already_set&) {
  }
  if (looked_up) {
    Py_XDECREF(found);  // another thread finished the lookup while this one imported
  } else {
    slot = found;
    looked_up = true;
  }
  return slot;
}

// The (original key, value) pairs behind a requests CaseInsensitiveDict, in
// the order its items() gives them, or null for any other object. Reading
// them directly spares a Python generator per header on every exchange.
py::object case_insensitive_store(py::handle headers) {
  static PyObject* cid_slot = nullptr;
  static bool cid_looked_up = false;
  PyObject* cid_type = optional_class(cid_slot, cid_looked_up, "requests.structures", "CaseInsensitiveDict");
  if (!cid_type || Py_TYPE(headers.ptr()) != reinterpret_cast<PyTypeObject*>(cid_type)) return py::object();
  py::object store = py::reinterpret_steal<py::object>(PyObject_GetAttr(headers.ptr(), names().store));
  if (!store) PyErr_Clear();
  return store && PyDict_Check(store.ptr()) ? store : py::object();
}

// The items of any headers-like object, in order, into `out` (its buffers
// reused; HeaderList::to_json makes the mapping text -> text); never fails on
// an item (such items are skipped).
void read_headers_into(py::handle headers, inproc::HeaderList& out) {
  out.clear();
  if (headers.is_none()) return;
  if (py::object store = case_insensitive_store(headers)) {
    Py_ssize_t pos = 0;
    PyObject *lower, *pair;
    while (PyDict_Next(store.ptr(), &pos, &lower, &pair)) {
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) continue;
      add_header_item(out, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
    }
    return;
  }
  if (PyDict_CheckExact(headers.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(headers.ptr(), &pos, &k, &v)) add_header_item(out, k, v);
    return;
  }
  py::object items;
  if (py::hasattr(headers, "items")) {
    try {
      items = py::list(headers.attr("items")());
    } catch (const py::error_already_set&) {
      return;
    }
  } else if (PyList_Check(headers.ptr()) || PyTuple_Check(headers.ptr())) {
    items = py::reinterpret_borrow<py::object>(headers);
  } else {
    return;
  }
  for (auto item : items) {
    if (!PySequence_Check(item.ptr()) || PySequence_Size(item.ptr()) != 2) {
      PyErr_Clear();
      continue;
    }
    py::object k = py::reinterpret_steal<py::object>(PySequence_GetItem(item.ptr(), 0));
    py::object v = py::reinterpret_steal<py::object>(PySequence_GetItem(item.ptr(), 1));
    if (!k || !v) {
      PyErr_Clear();
      continue;
    }
    add_header_item(out, k, v);
  }
}

inproc::HeaderList read_headers(py::handle headers) {
  inproc::HeaderList out;
  read_headers_into(headers, out);
  return out;
}

// `slot` set to `bytes`, in the buffer it already has.
void set_text(std::optional<std::string>& slot, std::string_view bytes) {
  if (slot) {
    slot->assign(bytes.data(), bytes.size());
  } else {
    slot.emplace(bytes);
  }
}

// `out` set to the UTF-8 form of a Python text, in the buffer it already has.
void set_text(std::string& out, py::handle text) {
  std::string_view view;
  if (PyUnicode_Check(text.ptr()) && utf8_view(text, view)) {
    out.assign(view.data(), view.size());
  } else {
    out = str_of(text);
  }
}

// The request body's text, or for bytes their copy with `undecoded` set (the
// writer decodes them as UTF-8, invalid sequences replaced), into `out`.
void request_body_into(py::handle body, std::optional<std::string>& out, bool& undecoded) {
  undecoded = false;
  std::string_view view;
  if (body.is_none()) {
    out.reset();
  } else if (PyUnicode_Check(body.ptr())) {
    if (utf8_view(body, view)) {
      set_text(out, view);
    } else {
      out = text_of(body);
    }
  } else if (is_bytes_like(body)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(body.ptr())) {
      PyBytes_AsStringAndSize(body.ptr(), &data, &size);
    } else {
      data = PyByteArray_AsString(body.ptr());
      size = PyByteArray_Size(body.ptr());
    }
    undecoded = true;
    set_text(out, std::string_view(data, static_cast<size_t>(size)));
  } else {
    // Streams, iterators and files are never read: a streamed upload stays intact.
    out.reset();
  }
}

std::optional<std::string> request_body(py::handle body, bool& undecoded) {
  std::optional<std::string> out;
  request_body_into(body, out, undecoded);
  return out;
}

std::optional<std::string> decoded(std::optional<std::string> text, bool undecoded) {
  if (undecoded && text && !is_valid_utf8(*text)) return decode_utf8_replace(*text);
  return text;
}

std::optional<std::string> coerce_request_body_text(py::handle body) {
  bool undecoded = false;
  std::optional<std::string> text = request_body(body, undecoded);
  return decoded(std::move(text), undecoded);
}

// Whether the encoding names UTF-8 ("utf-8" or "utf8", any letter case).
bool names_utf8(std::string_view encoding) {
  if (encoding.size() == 5) return ascii_lower(encoding) == "utf-8";
  return encoding.size() == 4 && ascii_lower(encoding) == "utf8";
}

// Into `out` the bytes behind response.text of a requests Response whose
// encoding is UTF-8 (decoding them as requests does, str(content, "utf-8",
// errors="replace"), is left to the caller); false for anything else.
bool utf8_response_bytes_into(py::handle response, std::optional<std::string>& out) {
  static PyObject* response_slot = nullptr;
  static bool response_looked_up = false;
  PyObject* response_type = optional_class(response_slot, response_looked_up, "requests.models", "Response");
  if (!response_type || Py_TYPE(response.ptr()) != reinterpret_cast<PyTypeObject*>(response_type)) {
    return false;
  }
  py::object encoding = attr(response, names().encoding);
  if (!PyUnicode_Check(encoding.ptr())) return false;
  std::string_view enc;
  if (!utf8_view(encoding, enc) || !names_utf8(enc)) return false;
  py::object content = attr(response, names().content);
  if (!PyBytes_Check(content.ptr())) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(content.ptr(), &data, &size);
  set_text(out, std::string_view(data, static_cast<size_t>(size)));
  return true;
}

// The response text, or with `undecoded` set the UTF-8 bytes behind it, into `out`.
void response_body_into(py::handle response, std::string_view content_type, std::optional<std::string>& out,
                        bool& undecoded) {
  undecoded = false;
  if (!normalize::is_textual_content_type(content_type)) {
    out.reset();
    return;
  }
  try {
    if (utf8_response_bytes_into(response, out)) {
      undecoded = true;
      return;
    }
    py::object text = response.attr("text");
    if (text.is_none()) {
      out.reset();
      return;
    }
    out = str_of(text);
  } catch (const py::error_already_set&) {
    out.reset();
  }
}

std::optional<std::string> response_body(py::handle response, std::string_view content_type, bool& undecoded) {
  std::optional<std::string> out;
  response_body_into(response, content_type, out, undecoded);
  return out;
}

std::optional<std::string> safe_response_text(py::handle response, std::string_view content_type) {
  bool undecoded = false;
  std::optional<std::string> text = response_body(response, content_type, undecoded);
  return decoded(std::move(text), undecoded);
}

// ---- logging -----------------------------------------------------------------------------

py::object error_type_for(const std::string& kind) {
  if (kind == "ValueError") return py::reinterpret_borrow<py::object>(PyExc_ValueError);
  if (kind == "DatabaseError" && g_database_error) return py::reinterpret_borrow<py::object>(g_database_error);
  return py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
}

py::object logger() { return py::module_::import("logging").attr("getLogger")(std::string(inproc::LOGGER_NAME)); }

// Hands the collected records to Python's logging. Never raises: logging
// trouble must not turn into a failing test.
void emit(const LogBatch& log) {
  if (log.empty()) return;
  try {
    py::object lg = logger();
    for (const LogRecord& record : log) {
      py::list args;
      args.append(py::str(record.format));
      for (const Json& a : record.args) args.append(to_py(a));
      if (record.level == LogRecord::Level::Info) {
        lg.attr("info")(*py::tuple(args));
      } else {
        py::dict kwargs;
        if (record.error) {
          py::object type = error_type_for(record.error->kind);
          kwargs["exc_info"] = py::make_tuple(type, type(record.error->message), py::none());
        }
        lg.attr("error")(*py::tuple(args), **kwargs);
      }
    }
  } catch (const py::error_already_set&) {
  }
}

// ---- the recorder ----------------------------------------------------------------------------

class PyRecorder {
 public:
  PyRecorder(py::object db_path, py::object session_name, py::object role, py::object filter_prefixes,
             py::object allowed_hosts, py::object include_browser_noise, py::object exclude_path_prefixes,
             py::object test_id_provider, int64_t commit_interval)
      : db_path_(std::move(db_path)),
        session_name_(std::move(session_name)),
        test_id_provider_(std::move(test_id_provider)) {
    inproc::RecorderOptions options;
    options.role = optional_text(role);
    options.filter_prefixes = text_list(filter_prefixes);
    options.allowed_hosts = from_py(allowed_hosts);
    options.include_browser_noise = py::bool_(include_browser_noise);
    options.exclude_path_prefixes = text_list(exclude_path_prefixes);
    options.commit_interval = commit_interval;
    std::string path = str_of(py::module_::import("os").attr("fspath")(db_path_));
    core_ = std::make_unique<InProcessRecorder>(std::move(path), str_of(session_name_), std::move(options));
    role_ = core_->role() ? py::object(py::str(*core_->role())) : py::none();
    filter_prefixes_ = to_list(core_->filter_prefixes());
    allowed_hosts_ = to_list(core_->allowed_hosts());
    exclude_path_prefixes_ = to_list(core_->exclude_path_prefixes());
  }

  int64_t start() {
    LogBatch log;
    int64_t id;
    {
      py::gil_scoped_release release;
      id = core_->start(log);
    }
    emit(log);
    return id;
  }

  void record_test_outcome(py::object test_id, py::object outcome, py::object when_phase, py::object duration_ms,
                           py::object longrepr) {
    inproc::OutcomeArgs args;
    // Arguments the store could not take lose the row like a store error.
    auto fail = [&](const char* kind, std::string message) {
      bool open = false;
      {
        // The writer can hold the recorder's lock for the store's busy
        // timeout: every other Python thread runs meanwhile.
        py::gil_scoped_release release;
        open = core_->is_open();
      }
      if (!open) return;
      LogBatch log{{LogRecord::Level::Error,
                    "failed to record test outcome %s/%s",
                    {safe_str(test_id), safe_str(when_phase)},
                    inproc::ErrorInfo{kind, std::move(message), ""}}};
      core_->count_failure(*log[0].error, log[0].message(), true);
      emit(log);
    };
    try {
      args.test_id = str_of(test_id);
      args.outcome = str_of(outcome);
      args.when_phase = str_of(when_phase);
      if (!duration_ms.is_none()) {
        py::int_ number(duration_ms);
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow != 0) return fail("OverflowError", "Python int too large to convert to SQLite INTEGER");
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        args.duration_ms = value;
      }
      args.longrepr = optional_text(longrepr);
    } catch (const py::error_already_set& e) {
      return fail("TypeError", e.what());
    }
    LogBatch log;
    {
      py::gil_scoped_release release;
      core_->record_test_outcome(args, log);
    }
    emit(log);
  }

  void close() {
    LogBatch log;
    std::string summary;
    {
      py::gil_scoped_release release;
      summary = core_->close(log);
    }
    emit(log);
    if (!summary.empty()) {
      py::object err = py::module_::import("sys").attr("stderr");
      err.attr("write")(summary);
      err.attr("flush")();
    }
  }

  void attach(py::object self, py::object session, py::object role) {
    core_->check_attachable();
    py::object actor = role.is_none() ? role_ : role;
    py::object hook = make_hook(self, optional_text(actor));
    py::object hooks = session.attr("hooks");
    hooks.attr("setdefault")("response", py::list()).attr("append")(hook);
  }

  // _record: reads the response under the interpreter lock, then stores it
  // without that lock. Errors escape to the hook.
  void record(py::handle response, const std::optional<std::string>& actor) {
    if (!core_->is_open_hint()) return;
    const Names& n = names();
    py::object request = attr(response, n.request);
    if (request.is_none()) return;
    py::object url_obj = attr_or_none(request, n.url);
    if (url_obj.is_none()) return;

    // Each thread fills the same exchange every time, in the buffers the
    // recorder hands back from one already written: texts that fit need no
    // new memory. A capture nested in this one (Python code run while
    // reading) gets an exchange of its own.
    thread_local Exchange reused;
    thread_local bool reused_busy = false;
    Exchange nested;
    const bool is_nested = reused_busy;
    Exchange& ex = is_nested ? nested : reused;
    reused_busy = true;
    struct Release {
      bool is_nested;
      ~Release() {
        if (is_nested) return;
        reused_busy = false;
        // An exchange not queued still holds its bodies; large ones are not kept.
        if (reused.capacity() > inproc::MAX_REUSED_CAPACITY) reused = Exchange();
      }
    } release{is_nested};

    set_text(ex.url, url_obj);
    if (ex.url.empty()) return;
    ex.method = optional_text(attr_or_none(request, n.method));
    std::optional<inproc::CaptureTarget> target = core_->admit(ex.method, ex.url);
    if (!target) return;

    read_headers_into(attr_or_none(request, n.headers), ex.request_headers);
    read_headers_into(attr(response, n.headers), ex.response_headers);
    request_body_into(attr_or_none(request, n.body), ex.request_text, ex.request_text_undecoded);
    response_body_into(response, ex.response_headers.content_type(), ex.response_text, ex.response_text_undecoded);
    ex.status_code = attr(response, n.status_code).cast<int64_t>();
    ex.elapsed_seconds.reset();
    try {
      py::object elapsed = attr(response, n.elapsed);
      ex.elapsed_seconds = attr(elapsed, n.total_seconds)().cast<double>();
    } catch (const py::error_already_set&) {
    } catch (const py::cast_error&) {
    }
    Json test_id = nullptr;
    if (!test_id_provider_.is_none()) {
      try {
        py::object id = test_id_provider_();
        if (!id.is_none()) test_id = str_of(id);
      } catch (const py::error_already_set&) {
      }
    }

    LogBatch log;
    try {
      py::gil_scoped_release release;
      core_->store(*target, ex, test_id, actor, log);
    } catch (...) {
      emit(log);
      throw;
    }
    emit(log);
  }

  void run_hook(py::handle response, const std::optional<std::string>& actor) {
    try {
      record(response, actor);
    } catch (py::error_already_set& e) {
      // An error raised by the C API may carry no traceback (a null handle).
      auto or_none = [](const py::object& o) { return o ? o : py::none(); };
      report_hook_failure(response, or_none(e.type()), or_none(e.value()), or_none(e.trace()));
    } catch (...) {
      inproc::ErrorInfo info = inproc::describe_current_exception();
      py::object type = error_type_for(info.kind);
      report_hook_failure(response, type, type(info.message), py::none());
    }
  }

  // Counting, logging and the first-failure block. The last-resort catch keeps
  // even a failure of this handling (a response without a request, a closed
  // standard error) away from the test.
  void report_hook_failure(py::handle response, py::object type, py::object value, py::object trace) {
    try {
      // Failures of exchanges captured earlier come first, in the log and in
      // deciding which failure is the run's first.
      drain();
      std::string method = "?", url = "?", kind = "?", message;
      try {
        kind = safe_str(type.attr("__name__"));
        message = safe_str(value);
        py::object request = py::getattr(response, "request", py::none());
        if (!request.is_none()) {
          py::object m = py::getattr(request, "method", py::none());
          py::object u = py::getattr(request, "url", py::none());
          if (!m.is_none()) method = str_of(m);
          if (!u.is_none()) url = str_of(u);
        }
      } catch (const py::error_already_set&) {
        // Counted and reported all the same, with "?" for what could not be read.
      }
      const int64_t count =
          core_->count_failure({kind, message, ""}, "inproc recorder failed for " + method + " " + url);
      logger().attr("error")("inproc recorder failed for %s %s", method, url,
                             py::arg("exc_info") = py::make_tuple(type, value, trace));
      if (count == 1) {
        py::object err = py::module_::import("sys").attr("stderr");
        err.attr("write")(InProcessRecorder::first_failure_block(method, url, kind, message));
        py::module_::import("traceback").attr("print_exception")(type, value, trace, py::arg("file") = err);
        err.attr("flush")();
      }
    } catch (...) {
      PyErr_Clear();
    }
  }

  // A new response hook bound to this recorder (`self`) and the actor.
  py::object make_hook(py::object self, std::optional<std::string> actor);

  // Properties.
  py::object db_path() const { return db_path_; }
  py::object session_name() const { return session_name_; }
  py::object role() const { return role_; }
  py::object filter_prefixes() const { return filter_prefixes_; }
  py::object allowed_hosts() const { return allowed_hosts_; }
  bool include_browser_noise() const { return core_->include_browser_noise(); }
  py::object exclude_path_prefixes() const { return exclude_path_prefixes_; }
  py::object test_id_provider() const { return test_id_provider_; }
  InProcessRecorder& core() { return *core_; }

  // Lets the writer store what is queued, so that what Python reads next
  // (counts, summaries) includes every exchange captured so far.
  void drain() {
    LogBatch log;
    {
      py::gil_scoped_release release;
      core_->drain(log);
    }
    emit(log);
  }

 private:
  static py::list to_list(const std::vector<std::string>& items) {
    py::list out;
    for (const std::string& s : items) out.append(py::str(s));
    return out;
  }
  static std::string safe_str(py::handle v) {
    try {
      return str_of(v);
    } catch (const py::error_already_set&) {
      return "?";
    }
  }

  py::object db_path_, session_name_, role_, filter_prefixes_, allowed_hosts_, exclude_path_prefixes_;
  py::object test_id_provider_;
  std::unique_ptr<InProcessRecorder> core_;
};

// ---- the response hook ------------------------------------------------------------------

// What a hook is bound to: its recorder and the effective role. The hook's
// self is the tuple (recorder, capsule of this), which keeps the recorder alive.
struct HookBinding {
  PyRecorder* recorder;
  std::optional<std::string> actor;
};

// hook(response, *args, **kwargs) -> response. A plain C function rather than
// a pybind11 one: it runs on every exchange, and pybind11's dispatch (packing
// the extra arguments into a tuple and a dict) cost more than the rest of the
// hook's own work.
PyObject* call_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* /*kwnames*/) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "_hook() missing required argument: 'response'");
    return nullptr;
  }
  auto* binding = static_cast<HookBinding*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(self, 1), nullptr));
  if (!binding) return nullptr;
  PyObject* response = args[0];
  binding->recorder->run_hook(response, binding->actor);
  Py_INCREF(response);
  return response;
}

PyMethodDef HOOK_DEF = {"_hook", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_hook)),
                        METH_FASTCALL | METH_KEYWORDS, nullptr};

py::object PyRecorder::make_hook(py::object self, std::optional<std::string> actor) {
  auto* binding = new HookBinding{this, std::move(actor)};
  py::capsule capsule(binding, [](void* p) { delete static_cast<HookBinding*>(p); });
  py::tuple bound = py::make_tuple(self, capsule);
  PyObject* hook = PyCFunction_NewEx(&HOOK_DEF, bound.ptr(), nullptr);
  if (!hook) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(hook);
}

// A value read under the recorder's lock, with the interpreter lock released
// while waiting for it.
template <typename F>
auto without_gil(F&& f) {
  py::gil_scoped_release release;
  return f();
}

// Stands for the recorder's store connection in Python; None when closed.
struct StoreConnection {
  std::string db_path;
};

void register_inproc(py::module_& m) {
  // Store errors of start() arrive as this class, a kind of sqlite3.DatabaseError.
  auto& database_error = py::register_exception<db::DatabaseError>(
      m, "DatabaseError", py::module_::import("sqlite3").attr("DatabaseError"));
  g_database_error = database_error.ptr();

  py::class_<StoreConnection>(m, "StoreConnection")
      .def_readonly("db_path", &StoreConnection::db_path)
      .def("__repr__", [](const StoreConnection& c) { return "<velkin store connection " + c.db_path + ">"; });

  py::class_<PyRecorder>(m, "InProcessRecorder")
      .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                    int64_t>(),
           py::arg("db_path"), py::arg("session_name"), py::kw_only(), py::arg("role") = py::none(),
           py::arg("filter_prefixes") = py::tuple(), py::arg("allowed_hosts") = py::tuple(),
           py::arg("include_browser_noise") = false, py::arg("exclude_path_prefixes") = py::tuple(),
           py::arg("test_id_provider") = py::none(), py::arg("commit_interval") = 20)
      .def("start", &PyRecorder::start)
      .def("record_test_outcome", &PyRecorder::record_test_outcome, py::kw_only(), py::arg("test_id"),
           py::arg("outcome"), py::arg("when_phase"), py::arg("duration_ms") = py::none(),
           py::arg("longrepr") = py::none())
      .def("close", &PyRecorder::close)
      .def(
          "attach",
          [](py::object self, py::object session, py::object role) {
            self.cast<PyRecorder&>().attach(self, std::move(session), std::move(role));
          },
          py::arg("session"), py::arg("role") = py::none())
      .def(
          "_record",
          [](PyRecorder& r, py::object response, py::object actor) { r.record(response, optional_text(actor)); },
          py::arg("response"), py::kw_only(), py::arg("actor"))
      .def_property_readonly("db_path", &PyRecorder::db_path)
      .def_property_readonly("session_name", &PyRecorder::session_name)
      .def_property_readonly("role", &PyRecorder::role)
      .def_property_readonly("filter_prefixes", &PyRecorder::filter_prefixes)
      .def_property_readonly("allowed_hosts", &PyRecorder::allowed_hosts)
      .def_property_readonly("include_browser_noise", &PyRecorder::include_browser_noise)
      .def_property_readonly("exclude_path_prefixes", &PyRecorder::exclude_path_prefixes)
      .def_property_readonly("test_id_provider", &PyRecorder::test_id_provider)
      .def_property_readonly("conn",
                             [](PyRecorder& r) -> py::object {
                               if (!without_gil([&] { return r.core().is_open(); })) return py::none();
                               return py::cast(StoreConnection{r.core().db_path()});
                             })
      .def_property_readonly("session_id",
                             [](PyRecorder& r) -> py::object {
                               auto id = without_gil([&] { return r.core().session_id(); });
                               return id ? py::object(py::int_(*id)) : py::none();
                             })
      .def_property_readonly("failure_count",
                             [](PyRecorder& r) {
                               r.drain();
                               return r.core().failure_count();
                             })
      .def_property_readonly("_seq", [](PyRecorder& r) { return without_gil([&] { return r.core().seq(); }); })
      .def_property_readonly("_uncommitted",
                             [](PyRecorder& r) {
                               r.drain();
                               return without_gil([&] { return r.core().uncommitted(); });
                             })
      .def_property_readonly("_commit_interval", [](PyRecorder& r) { return r.core().commit_interval(); })
      // Seconds without an exchange after which the writer commits what is
      // pending; settable so that a test can watch the batch rule alone.
      .def_property(
          "_idle_commit", [](PyRecorder& r) { return r.core().idle_commit().count() / 1000.0; },
          [](PyRecorder& r, double seconds) {
            r.core().set_idle_commit(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
          })
      .def_property_readonly("_current_base_url",
                             [](PyRecorder& r) {
                               r.drain();
                               return without_gil([&] { return r.core().current_base_url(); });
                             })
      .def_property_readonly("_recorded_calls",
                             [](PyRecorder& r) {
                               r.drain();
                               Json calls = without_gil([&] { return r.core().recorded_calls(); });
                               return to_py(calls);
                             })
      .def_property_readonly("_seen_host_keys", [](PyRecorder& r) {
        r.drain();
        auto keys = without_gil([&] { return r.core().seen_host_keys(); });
        py::set out;
        for (const auto& [scheme, host] : keys) out.add(py::make_tuple(scheme, host));
        return out;
      });

  m.def(
      "_to_str_dict", [](py::object headers) { return to_py(read_headers(headers).to_json()); }, py::arg("headers"));
  m.def(
      "_coerce_request_body_text",
      [](py::object body) -> py::object {
        auto text = coerce_request_body_text(body);
        return text ? py::object(py::str(*text)) : py::none();
      },
      py::arg("body"));
  m.def(
      "_safe_response_text",
      [](py::object response, py::object content_type) -> py::object {
        std::string ct = content_type.is_none() ? std::string() : str_of(content_type);
        auto text = safe_response_text(response, ct);
        return text ? py::object(py::str(*text)) : py::none();
      },
      py::arg("response"), py::arg("content_type"));
}

py::object body_pair(const std::pair<Json, Json>& p) { return py::make_tuple(to_py(p.first), to_py(p.second)); }

void register_normalize(py::module_& m) {
  m.def(
      "host_with_port",
      [](const std::string& host_name, std::optional<int64_t> port) {
        return normalize::host_with_port(host_name, port);
      },
      py::arg("host_name"), py::arg("port") = py::none());
  m.def("normalize_host_name", &normalize::normalize_host_name, py::arg("text"));
  m.def(
      "normalize_allowed_hosts",
      [](py::object allowed_hosts) { return normalize::normalize_allowed_hosts(from_py(allowed_hosts)); },
      py::arg("allowed_hosts"));
  m.def(
      "host_allowed",
      [](const std::string& host, py::object allowed) { return normalize::host_allowed(host, text_list(allowed)); },
      py::arg("host"), py::arg("allowed_hosts"));
  m.def(
      "is_browser_noise",
      [](const std::string& path, py::object method) {
        return normalize::is_browser_noise(path, optional_text(method));
      },
      py::arg("path"), py::arg("method") = py::none());
  m.def(
      "should_record",
      [](const std::string& host, const std::string& path, py::object filter_prefixes, py::object include_browser_noise,
         py::object allowed_hosts, py::object method, py::object exclude_path_prefixes) {
        return normalize::should_record(host, path, text_list(filter_prefixes), py::bool_(include_browser_noise),
                                        text_list(allowed_hosts), optional_text(method),
                                        text_list(exclude_path_prefixes));
      },
      py::arg("host"), py::arg("path"), py::arg("filter_prefixes") = py::tuple(),
      py::arg("include_browser_noise") = false, py::arg("allowed_hosts") = py::tuple(), py::kw_only(),
      py::arg("method") = py::none(), py::arg("exclude_path_prefixes") = py::tuple());
  m.def(
      "flatten_query_params", [](const std::string& query) { return to_py(normalize::flatten_query_params(query)); },
      py::arg("query"));
  m.def(
      "filter_request_headers",
      [](py::object headers) { return to_py(normalize::filter_request_headers(from_py(headers))); },
      py::arg("headers"));
  m.def(
      "extract_response_headers",
      [](py::object headers) { return to_py(normalize::extract_response_headers(from_py(headers))); },
      py::arg("headers"));
  m.def(
      "parse_request_body",
      [](py::object text, py::object content_type) {
        std::string ct = content_type.is_none() ? std::string() : str_of(content_type);
        return body_pair(normalize::parse_request_body(optional_text(text), ct));
      },
      py::arg("text"), py::arg("content_type"));
  m.def(
      "parse_response_body",
      [](py::object text, py::object content_type) {
        std::string ct = content_type.is_none() ? std::string() : str_of(content_type);
        return body_pair(normalize::parse_response_body(optional_text(text), ct));
      },
      py::arg("text"), py::arg("content_type"));
  m.def("is_textual_content_type", &normalize::is_textual_content_type, py::arg("content_type"));
}

}  // namespace
}  // namespace velkin::pybind

void register_recorder_bindings(py::module_& m) {
  py::module_ inproc = m.def_submodule("inproc", "the in-process recorder");
  velkin::pybind::register_inproc(inproc);
  py::module_ normalize = m.def_submodule("normalize", "request normalisation shared by the recorders");
  velkin::pybind::register_normalize(normalize);
}
