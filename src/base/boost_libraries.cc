// Boost.JSON and Boost.URL compiled into the tool itself rather than loaded as shared
// libraries: fewer libraries to load keeps start-up fast.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
