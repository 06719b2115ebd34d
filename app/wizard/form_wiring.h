// The event wiring of a form: its constructor connects its handlers and its
// destructor disconnects the same list in the same order, both through one
// function that takes a FormWiring of the direction. Main thread only.
#pragma once

#include <wx/event.h>

namespace vrl {

class FormWiring {
 public:
  // `sink` is the form whose member handlers are wired.
  FormWiring(wxEvtHandler* sink, bool connect) : sink_(sink), connect_(connect) {}

  void operator()(wxEvtHandler* source, wxEventType type, wxObjectEventFunction handler) const {
    if (connect_) {
      source->Connect(type, handler, nullptr, sink_);
    } else {
      source->Disconnect(type, handler, nullptr, sink_);
    }
  }

 private:
  wxEvtHandler* sink_;
  bool connect_;
};

}  // namespace vrl
