#include "lib/http/wire.h"

#include <ctime>

#include "lib/base/log.h"

namespace http {
namespace {

std::string_view view(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

bool writable(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos;
}

}  // namespace

void RequestParser::on_request_impl(verb, string_view method, string_view target, int version,
                                    error_code&) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
  stored_ += method.size() + target.size();
}

void RequestParser::on_field_impl(field, string_view name, string_view value, error_code&) {
  request_.headers.push_back(Header{std::string(view(name)), std::string(view(value))});
  stored_ += sizeof(Header) + name.size() + value.size();
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The parser has checked a declared length against the body limit already.
  if (length) request_.body.reserve(static_cast<size_t>(*length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

namespace {

// Whether the request line at the start of `head` is whole and ends in a well-formed version,
// "HTTP/", a digit, "." and a digit, then CR LF. The parser reports an unsupported version and a
// malformed line alike; only the first deserves 505.
bool wellFormedVersion(std::string_view head) {
  size_t eol = head.find('\n');
  if (eol == std::string_view::npos || eol < 9) return false;
  std::string_view v = head.substr(eol - 9, 10);  // "HTTP/d.d\r\n"
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]) && v[8] == '\r';
}

constexpr std::string_view kTooLarge = "431 Request Header Fields Too Large";
constexpr std::string_view kBadRequest = "400 Bad Request";

}  // namespace

RequestReader::RequestReader(size_t headLimit, uint64_t bodyLimit) : headLimit_(headLimit) {
  parser_.header_limit(static_cast<std::uint32_t>(headLimit));
  parser_.body_limit(bodyLimit);
}

RequestReader::Step RequestReader::feed(std::string_view input) {
  namespace bhttp = boost::beast::http;
  Step step;
  while (step.used < input.size() && !parser_.is_done()) {
    std::string_view rest = input.substr(step.used);
    bool inHead = !parser_.is_header_done();
    boost::beast::error_code ec;
    size_t used = parser_.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    step.used += used;
    if (inHead) headBytes_ += used;
    if (ec == bhttp::error::need_more || (!ec && used == 0)) {
      if (!inHead) return step;
      std::string_view head = rest.substr(used);
      if (headBytes_ + head.size() > headLimit_) {
        step.status = 431;
        step.text = kTooLarge;
      } else if (bareLineFeed(head)) {
        // The parser would wait for the end of a head that it is bound to refuse.
        step.status = 400;
        step.text = kBadRequest;
      }
      return step;
    }
    if (ec) {
      // Met within the head limit, the parser's limit is that of a folded field, which it joins
      // into 4 KiB at most: obsolete line folding that is not replaced is refused with 400 (RFC
      // 9112, 5.2).
      bool folded = inHead && ec == bhttp::error::header_limit &&
                    headBytes_ - used + rest.size() < headLimit_;
      return refuse(step, folded ? bhttp::error::bad_value : ec, rest);
    }
    if (inHead && parser_.is_header_done()) {
      // The parser's limit counts the header fields only; this counts the request line too.
      if (headBytes_ > headLimit_) {
        step.status = 431;
        step.text = kTooLarge;
        return step;
      }
      if (parser_.version() == 11 && !parser_.request().header("Host")) {
        step.status = 400;
        step.text = "400 Bad Request: missing required Host header";
        return step;
      }
      parser_.eager(true);
      auto expect = parser_.request().header("Expect");
      if (!parser_.is_done() && parser_.version() == 11 && expect &&
          boost::beast::iequals(boost::beast::string_view(expect->data(), expect->size()),
                                "100-continue")) {
        step.wantsContinue = true;
        return step;
      }
    }
  }
  return step;
}

// Whether the unfinished head, which starts after the last whole line the parser took, holds a
// line feed without a carriage return before it. Only the bytes not looked at before are.
bool RequestReader::bareLineFeed(std::string_view head) {
  size_t from = lfChecked_ > headBytes_ ? lfChecked_ - headBytes_ : 0;
  lfChecked_ = headBytes_ + head.size();
  for (size_t i = head.find('\n', from); i != std::string_view::npos; i = head.find('\n', i + 1)) {
    if (i == 0 || head[i - 1] != '\r') return true;
  }
  return false;
}

RequestReader::Step RequestReader::refuse(Step step, const boost::beast::error_code& ec,
                                          std::string_view input) {
  namespace bhttp = boost::beast::http;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    step.status = 431;
    step.text = kTooLarge;
  } else if (ec == bhttp::error::body_limit) {
    step.status = 413;
    step.text = "413 Request Entity Too Large";
  } else if (ec == bhttp::error::bad_version && wellFormedVersion(input)) {
    step.status = 505;
    step.text = "505 HTTP Version Not Supported";
  } else {
    step.status = 400;
    step.text = kBadRequest;
  }
  return step;
}

std::string responseHead(const Response& response, unsigned version, bool keepAlive,
                         std::string_view date) {
  int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  std::string out = base::format("HTTP/1.%u %d ", version == 10 ? 0u : 1u, status);
  if (reason != "<unknown-status>") out += view(reason);
  out += "\r\n";
  for (const auto& h : response.headers) {
    if (h.name.empty() || !writable(h.name) || !writable(h.value)) continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (version == 10 && keepAlive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keepAlive) out += "Connection: close\r\n";
  if (!date.empty()) {
    out += "Date: ";
    out += date;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return base::format("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                      kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace http
