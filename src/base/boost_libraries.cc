// Boost.JSON compiled into the tool itself rather than loaded as a shared library:
// fewer libraries to load keeps start-up fast.
#include <boost/json/src.hpp>
