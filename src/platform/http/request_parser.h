#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <limits>
#include <string>

namespace platform::http {

// Parses one request: keeps the request line and the header fields, and reads
// the body (also chunked) piece by piece, dropping each piece, so a body of
// any size costs no more memory than the read buffer.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  unsigned version() const { return version_; }
  boost::beast::http::fields& fields() { return fields_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  // The field container stores sizes in 16 bits; a longer name or value is
  // refused as too large rather than allowed to throw.
  static constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
    ec = {};
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_version;
  }

  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    fields_.insert(name, name_string, value);
    ec = {};
  }

  void on_header_impl(error_code& ec) override { ec = {}; }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }

  std::size_t on_body_impl(string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }

  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::string method_;
  std::string target_;
  unsigned version_ = 0;
  boost::beast::http::fields fields_;
};

}  // namespace platform::http
