/*
 * Builds and walks chains of wrapped errors.
 */
#include "core/error.hpp"

namespace vestral {

Error Error::wrapping(std::string message, Error cause) {
  // Copying the cause's kind flags lets isTimeout and the others answer on the outer error too.
  Error e(std::move(message), cause.kinds_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace vestral
