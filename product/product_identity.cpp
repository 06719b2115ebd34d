#include "core/exceptions.h"
#include "product/product_info.h"

namespace vrl {

// Placeholder until the program's resource table exists.
product_info load_product_identity() {
  throw exceptions::error(-1, "Unable to determine product identifier from resources!");
}

}  // namespace vrl
