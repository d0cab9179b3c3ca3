#include "lib/http/router.h"

#include <utility>

namespace http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> findHeader(const std::vector<Header>& headers,
                                           std::string_view name) {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; nullopt on a malformed escape.
std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Characters a path keeps as they are in a Location header: unreserved, sub-delims, ':', '@'
// and '/'. Everything else is percent-encoded, so a decoded CR or LF can never split a header.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

void appendEscaped(std::string& out, std::string_view s, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The raw query goes back as it came, except for bytes that have no place in a header.
bool querySafe(unsigned char c) { return c > 0x20 && c < 0x7f; }

struct Target {
  std::string_view path;  // still percent-encoded; may be empty (absolute form "http://h")
  std::string_view query;
  bool hasQuery = false;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q") target.
std::optional<Target> splitTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty() || rest[0] != '/') {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://" and an authority.
    size_t i = 0;
    if (rest.empty() || !isAlpha(rest[0])) return std::nullopt;
    while (i < rest.size() && (isAlpha(rest[i]) || (rest[i] >= '0' && rest[i] <= '9') ||
                               rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (rest.substr(i, 3) != "://") return std::nullopt;
    rest.remove_prefix(i + 3);
    size_t end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  Target t;
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    t.path = rest;
  } else {
    t.path = rest.substr(0, q);
    t.query = rest.substr(q + 1);
    t.hasQuery = true;
  }
  return t;
}

// Content-Length is always the body's size; HEAD answers keep the headers and drop the body.
Response finish(Response res, std::string_view method) {
  res.removeHeader("Transfer-Encoding");
  res.removeHeader("Connection");
  res.setHeader("Content-Length", std::to_string(res.body.size()));
  if (method == "HEAD") {
    res.body.clear();
    res.body.shrink_to_fit();
  }
  return res;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return findHeader(headers, name);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return findHeader(headers, name);
}

void Response::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return equalFold(h.name, name); });
}

void Response::setHeader(std::string_view name, std::string_view value) {
  removeHeader(name);
  headers.push_back(Header{std::string(name), std::string(value)});
}

Response plainText(int status, std::string body) {
  Response res;
  res.status = status;
  res.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
  res.body = std::move(body);
  return res;
}

std::string cleanPath(std::string_view path) {
  // Elements are appended to `out`, which always starts with "/"; ".." removes the last one.
  std::string out = "/";
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = n;
    std::string_view elem = path.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the "/" after the last element
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out += elem;
    out += '/';
  }
  // `out` ends in "/" here; keep it only where the path itself ended in one.
  if (out.size() > 1 && (path.empty() || path.back() != '/')) out.pop_back();
  return out;
}

void Router::handle(std::string path, Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

Response Router::serve(const Request& request) const {
  if (request.target == "*") {
    // "OPTIONS *" asks about the server as a whole: nothing to say beyond success.
    return finish(request.method == "OPTIONS" ? Response{} : plainText(400, "400 Bad Request"),
                  request.method);
  }
  auto target = splitTarget(request.target);
  std::optional<std::string> path;
  if (target) path = unescapePath(target->path);
  if (!path) return finish(plainText(400, "400 Bad Request"), request.method);

  std::string clean = cleanPath(*path);
  if (clean != *path) {
    Response res;
    res.status = 301;
    std::string location;
    appendEscaped(location, clean, pathSafe);
    if (target->hasQuery && !target->query.empty()) {
      location += '?';
      appendEscaped(location, target->query, querySafe);
    }
    res.setHeader("Location", location);
    return finish(std::move(res), request.method);
  }

  auto it = routes_.find(clean);
  if (it == routes_.end()) {
    return finish(plainText(404, "404 page not found\n"), request.method);
  }
  return finish(it->second(request), request.method);
}

}  // namespace http
