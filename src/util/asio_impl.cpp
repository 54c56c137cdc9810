// The one translation unit that compiles Asio, Beast and their SSL parts; everything else
// includes only their headers (BOOST_ASIO_SEPARATE_COMPILATION), which keeps builds short.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
