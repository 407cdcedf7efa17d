// Windows tells neither which group a refused user lacks nor, without walking every
// process's handles, who holds a port: the open failure's own text is all there is.
#include "quarvel/link/port_access.hpp"

namespace quarvel {

std::vector<PortHolder> processes_holding(const std::string&) { return {}; }

std::string open_failure_details(const std::string&, int) { return {}; }

}  // namespace quarvel
