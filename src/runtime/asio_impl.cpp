// Asio compiled once for the whole program (separate compilation keeps every
// other translation unit that touches Asio a few seconds faster).
#include <boost/asio/impl/src.hpp>
