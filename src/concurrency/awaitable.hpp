#pragma once
// The coroutine type that every layer's asynchronous steps return.
#include <boost/asio/awaitable.hpp>

namespace qh {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

}  // namespace qh
