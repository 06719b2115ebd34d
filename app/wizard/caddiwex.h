// The toolkit's application object of the wizard. Main thread only.
#pragma once

#include <wx/app.h>

namespace vrl {

class Caddiwex : public wxApp {
 public:
  // No window is made here; the toolkit's log goes to standard error rather
  // than into message boxes.
  bool OnInit() override;
};

}  // namespace vrl
