#pragma once
// The coroutine type that every layer's asynchronous steps return.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qh {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

// The completion token for an awaited operation whose failure is an outcome to handle, not an
// exception: the co_await gives back (error_code, result).
inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace qh
