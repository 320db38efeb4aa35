// Boost.URL's compiled parts, built into this library (the Debian package ships headers only).
#include <boost/url/src.hpp>
