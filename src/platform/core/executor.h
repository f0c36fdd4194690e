#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace platform {

// The executor a strand of an io_context hands its work to, or `executor`
// itself when it is not such a strand. For work whose parts share only what
// they lock: a strand would add a hand-off through its queue to every
// completion, and keep the parts from running at the same time.
inline boost::asio::any_io_executor WithoutStrand(const boost::asio::any_io_executor& executor) {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const auto* strand = executor.target<Strand>()) return strand->get_inner_executor();
  return executor;
}

}  // namespace platform
