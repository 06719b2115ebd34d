/*
 * Reads what GTK actually lays out, draws and focuses for wx controls, and acts on the X server as
 * a user's keyboard and mouse would. Each wxWindow is reduced to its GtkWidget, and widget trees
 * are walked depth-first with gtk_container_forall, so internal children such as a button's label
 * are reached. Tree-view rows are laid out again with Pango the way their text renderer lays them
 * out, so that lines, text direction and row heights can be checked. Label checks report text
 * given too little room or placed outside a widget that holds it, optionally after scrolling
 * through a scrolled window's positions. The helpers that wait run the GLib main loop within a
 * bound, and the key, mouse and backdrop helpers talk to the X11 display directly through XTest
 * and Xlib.
 */
#include "app/wizard/testing/gtk_probe.h"

// GoogleTest (in display_test.h) before X11, whose macros (None, Bool) its
// templates would meet.
// clang-format off
#include "app/wizard/testing/display_test.h"
// clang-format on

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <wx/app.h>

#include <algorithm>

namespace vrl::testing {
namespace {

// Null in, null out, so callers can chain lookups on a control that may be absent.
GtkWidget* Widget(wxWindow* window) { return window != nullptr ? window->GetHandle() : nullptr; }

// The first GtkLabel at or below `widget`, internal children included.
GtkWidget* FindLabel(GtkWidget* widget) {
  // The search is FindWidget's pre-order walk, so a label nested inside a button's box is found
  // before anything later in the tree.
  return FindWidget(widget, [](GtkWidget* w) { return GTK_IS_LABEL(w) != FALSE; });
}

// An unmapped widget returns before its children are visited, so a hidden page's labels add
// nothing; duplicates are kept in the order found.
void CollectAccelerators(GtkWidget* widget, std::vector<ShownAccelerator>& out) {
  if (!gtk_widget_get_mapped(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    // Lowered so that a mnemonic shown as "F" and one shown as "f" compare as the same key.
    const guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(widget));
    // GTK answers GDK_KEY_VoidSymbol for a label that has no mnemonic.
    if (key != GDK_KEY_VoidSymbol)
      out.push_back({gdk_keyval_to_lower(key), gtk_label_get_text(GTK_LABEL(widget))});
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  // forall, unlike foreach, also visits internal children, which is where a button's or frame's
  // label lives.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        CollectAccelerators(child, *static_cast<std::vector<ShownAccelerator>*>(data));
      },
      &out);
}

// GDK's default display as an Xlib Display; the XTest and backdrop helpers below use it, so they
// assume the X11 backend.
Display* XDisplay() { return gdk_x11_get_default_xdisplay(); }

}  // namespace

namespace {

// The first GtkTreeView at or below the control, so one held inside a scrolled window is reached
// as well.
GtkWidget* FindTreeView(wxWindow* control) {
  return FindWidget(Widget(control), [](GtkWidget* w) { return GTK_IS_TREE_VIEW(w) != FALSE; });
}

// The text of each row of `view`'s first column as its text renderer
// draws it, with the renderer; calls `row` with each.
void ForEachRowText(GtkTreeView* view,
                    const std::function<void(GtkTreePath*, GtkCellRenderer*, const char*)>& row) {
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  GtkTreeViewColumn* column = gtk_tree_view_get_column(view, 0);
  // Without a model or a first column there are no rows to report, and `row` is never called.
  if (model == nullptr || column == nullptr) return;
  // The list is new and freed below with g_list_free; the renderers in it remain owned by the
  // column.
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
  GtkCellRenderer* renderer = nullptr;
  // Only the first text renderer of the column counts; other renderers, such as icons, are passed
  // over.
  for (GList* it = cells; it != nullptr && renderer == nullptr; it = it->next) {
    if (GTK_IS_CELL_RENDERER_TEXT(it->data)) renderer = GTK_CELL_RENDERER(it->data);
  }
  g_list_free(cells);
  if (renderer == nullptr) return;
  GtkTreeIter iter;
  for (bool more = gtk_tree_model_get_iter_first(model, &iter); more;
       more = gtk_tree_model_iter_next(model, &iter)) {
    // Loads this row's values into the renderer's properties, as drawing the row does, so the
    // "text" read next is what the renderer would draw.
    gtk_tree_view_column_cell_set_cell_data(column, model, &iter, FALSE, FALSE);
    gchar* text = nullptr;
    // g_object_get hands back a copy, freed after the callback.
    g_object_get(renderer, "text", &text, nullptr);
    // The path is freed right after the callback, so `row` must not keep it.
    GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
    row(path, renderer, text != nullptr ? text : "");
    gtk_tree_path_free(path);
    g_free(text);
  }
}

// Row `path` of `view`, of text `text`, laid out as its text renderer lays
// it out in the cell GTK gives it: the renderer's attributes and wrapping,
// within the cell's width less the renderer's padding.
PangoLayout* RowLayout(GtkTreeView* view, GtkTreePath* path, GtkCellRenderer* renderer,
                       const char* text) {
  // Filled by GTK with the cell's rectangle; only its width is used, to bound wrapping.
  GdkRectangle cell{};
  gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, 0), &cell);
  int xpad = 0;
  int ypad = 0;
  gtk_cell_renderer_get_padding(renderer, &xpad, &ypad);
  PangoAttrList* attributes = nullptr;
  PangoWrapMode wrap = PANGO_WRAP_WORD;
  // -1 is the renderer's value when it does not wrap; the layout then gets no width and breaks
  // only at newlines.
  int wrapWidth = -1;
  // The attribute list comes back with a reference of its own, released once the layout holds it.
  g_object_get(renderer, "attributes", &attributes, "wrap-mode", &wrap, "wrap-width", &wrapWidth,
               nullptr);
  PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(view), text);
  pango_layout_set_attributes(layout, attributes);
  if (wrapWidth >= 0) {
    // The cell's width less padding on both sides, never below one pixel, in Pango units: a 200 px
    // cell with xpad 2 gives 196 * PANGO_SCALE.
    pango_layout_set_width(layout, std::max(cell.width - 2 * xpad, 1) * PANGO_SCALE);
    pango_layout_set_wrap(layout, wrap);
  }
  if (attributes != nullptr) pango_attr_list_unref(attributes);
  // The caller owns the layout and unrefs it.
  return layout;
}

// The lines of `layout` as it draws them: each line's characters, and
// whether it draws wider than they are alone.
void CollectDrawnLines(PangoLayout* layout, std::vector<DrawnLine>& lines) {
  const char* text = pango_layout_get_text(layout);
  for (GSList* it = pango_layout_get_lines_readonly(layout); it != nullptr; it = it->next) {
    auto* line = static_cast<PangoLayoutLine*>(it->data);
    // start_index and length are byte offsets into the layout's text, so each line's text is a
    // byte slice of it.
    DrawnLine drawn{std::string(text + line->start_index, line->length)};
    PangoRectangle drawnWidth{};
    pango_layout_line_get_extents(line, nullptr, &drawnWidth);
    // The same characters in the same font and attributes, on a line of
    // their own that nothing breaks.
    PangoLayout* alone = pango_layout_new(pango_layout_get_context(layout));
    pango_layout_set_attributes(alone, pango_layout_get_attributes(layout));
    pango_layout_set_font_description(alone, pango_layout_get_font_description(layout));
    pango_layout_set_text(alone, drawn.text.data(), static_cast<int>(drawn.text.size()));
    PangoRectangle aloneWidth{};
    pango_layout_get_extents(alone, nullptr, &aloneWidth);
    g_object_unref(alone);
    // Both widths are in Pango units, so PANGO_SCALE is one pixel: a line drawn at 110 px whose
    // characters alone take 100 px is widened.
    drawn.widened = drawnWidth.width - aloneWidth.width >= PANGO_SCALE;
    lines.push_back(std::move(drawn));
  }
}

}  // namespace

// Tried in order: a tree view's rows joined by newlines ("a" and "b" give "a\nb"), the first
// label, a text view's whole buffer, an entry's text; empty when the control holds none of these.
std::string DrawnText(wxWindow* control) {
  if (GtkWidget* view = FindTreeView(control)) {
    std::string out;
    bool first = true;
    ForEachRowText(GTK_TREE_VIEW(view), [&](GtkTreePath*, GtkCellRenderer*, const char* text) {
      if (!first) out += '\n';
      first = false;
      out += text;
    });
    return out;
  }
  if (GtkWidget* label = FindLabel(Widget(control))) return gtk_label_get_text(GTK_LABEL(label));
  if (GtkWidget* view =
          FindWidget(Widget(control), [](GtkWidget* w) { return GTK_IS_TEXT_VIEW(w) != FALSE; })) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // FALSE leaves out text the buffer hides; the copy is freed below.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  }
  if (GtkWidget* entry =
          FindWidget(Widget(control), [](GtkWidget* w) { return GTK_IS_ENTRY(w) != FALSE; }))
    return gtk_entry_get_text(GTK_ENTRY(entry));
  return {};
}

// Rows contribute their lines one after another in row order, with nothing marking where a row
// ends.
std::vector<DrawnLine> DrawnLines(wxWindow* control) {
  std::vector<DrawnLine> lines;
  if (GtkWidget* view = FindTreeView(control)) {
    // Each row laid out as its text renderer lays it out in the cell GTK
    // gives it: the renderer's attributes and wrapping, within the cell's
    // width less the renderer's padding.
    ForEachRowText(GTK_TREE_VIEW(view),
                   [&](GtkTreePath* path, GtkCellRenderer* renderer, const char* text) {
                     PangoLayout* layout = RowLayout(GTK_TREE_VIEW(view), path, renderer, text);
                     CollectDrawnLines(layout, lines);
                     g_object_unref(layout);
                   });
    return lines;
  }
  GtkWidget* label = FindLabel(Widget(control));
  if (label == nullptr) return {};
  // The label's own layout, with the width and wrapping GTK gave it, so the lines are the ones on
  // screen; gtk_label_get_layout's result is not the caller's to free.
  CollectDrawnLines(gtk_label_get_layout(GTK_LABEL(label)), lines);
  return lines;
}

// For each row of the first column: its text and, for each byte of it, the bidi embedding level
// Pango gave the run covering that byte (even for left-to-right, odd for right-to-left).
std::vector<DrawnRow> DrawnRows(wxWindow* control) {
  std::vector<DrawnRow> rows;
  GtkWidget* view = FindTreeView(control);
  if (view == nullptr) return rows;
  ForEachRowText(GTK_TREE_VIEW(view),
                 [&](GtkTreePath* path, GtkCellRenderer* renderer, const char* text) {
                   PangoLayout* layout = RowLayout(GTK_TREE_VIEW(view), path, renderer, text);
                   DrawnRow row{pango_layout_get_text(layout), {}};
                   // -1 marks bytes no run covers; a multi-byte character gets its level at each
                   // of its bytes.
                   row.levels.assign(row.text.size(), -1);
                   for (GSList* line = pango_layout_get_lines_readonly(layout); line != nullptr;
                        line = line->next) {
                     for (GSList* run = static_cast<PangoLayoutLine*>(line->data)->runs;
                          run != nullptr; run = run->next) {
                       const PangoItem* item = static_cast<PangoLayoutRun*>(run->data)->item;
                       // item->offset and item->length are byte offsets into the layout's text;
                       // the bounds check keeps indices inside `levels`.
                       for (int i = item->offset; i < item->offset + item->length; ++i) {
                         if (i >= 0 && static_cast<std::size_t>(i) < row.levels.size())
                           row.levels[static_cast<std::size_t>(i)] = item->analysis.level;
                       }
                     }
                   }
                   g_object_unref(layout);
                   rows.push_back(std::move(row));
                 });
  return rows;
}

// Rows whose height in the view differs from the height of their laid-out text plus top and bottom
// padding, one message each.
std::vector<std::string> UnevenRows(wxWindow* control) {
  std::vector<std::string> uneven;
  GtkWidget* view = FindTreeView(control);
  if (view == nullptr) return uneven;
  GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(view), 0);
  ForEachRowText(
      GTK_TREE_VIEW(view), [&](GtkTreePath* path, GtkCellRenderer* renderer, const char* text) {
        PangoLayout* layout = RowLayout(GTK_TREE_VIEW(view), path, renderer, text);
        int height = 0;
        pango_layout_get_pixel_size(layout, nullptr, &height);
        const int lines = pango_layout_get_line_count(layout);
        g_object_unref(layout);
        int xpad = 0;
        int ypad = 0;
        gtk_cell_renderer_get_padding(renderer, &xpad, &ypad);
        GdkRectangle row{};
        gtk_tree_view_get_background_area(GTK_TREE_VIEW(view), path, column, &row);
        if (row.height != height + 2 * ypad) {
          // Only the first index of the path is printed, which names the row fully in a flat list.
          uneven.push_back("row " + std::to_string(gtk_tree_path_get_indices(path)[0]) + " is " +
                           std::to_string(row.height) + " px high, its " + std::to_string(lines) +
                           " lines " + std::to_string(height + 2 * ypad));
        }
      });
  return uneven;
}

// Mapped means GTK shows the widget now, which needs its ancestors mapped too; a wx window can
// count as shown while a parent is hidden.
bool ShownByGtk(wxWindow* control) {
  GtkWidget* widget = Widget(control);
  return widget != nullptr && gtk_widget_get_mapped(widget);
}

// The width GTK allocated to the button's label paired with the width its text would naturally
// take; the first below the second means the text is squeezed. Empty when the button has no label.
LabelWidths ButtonLabelWidths(wxWindow* button) {
  GtkWidget* label = FindLabel(Widget(button));
  if (label == nullptr) return {};
  int minimum = 0;
  int natural = 0;
  gtk_widget_get_preferred_width(label, &minimum, &natural);
  return {gtk_widget_get_allocated_width(label), natural};
}

// The control's allocation in coordinates of `top`'s client-area widget; an empty rectangle when
// either widget is missing or GTK cannot translate between them.
wxRect AllocatedRect(wxWindow* control, wxWindow& top) {
  GtkWidget* widget = Widget(control);
  int x = 0;
  int y = 0;
  if (widget == nullptr || top.m_wxwindow == nullptr ||
      !gtk_widget_translate_coordinates(widget, top.m_wxwindow, 0, 0, &x, &y)) {
    return wxRect();
  }
  return wxRect(x, y, gtk_widget_get_allocated_width(widget),
                gtk_widget_get_allocated_height(widget));
}

// The size GTK allocated to the client-area widget of `top`; zero size when it has none.
wxSize AllocatedClientSize(wxWindow& top) {
  if (top.m_wxwindow == nullptr) return wxSize();
  return wxSize(gtk_widget_get_allocated_width(top.m_wxwindow),
                gtk_widget_get_allocated_height(top.m_wxwindow));
}

namespace {

std::string Describe(GtkWidget* label) {
  return std::string("\"") + gtk_label_get_text(GTK_LABEL(label)) + "\"";
}

// A label GTK does not show whole: given less than its text needs, or
// placed (where it stands now) reaching outside a widget that holds it.
struct Cut {
  GtkWidget* label;
  // True when the label reaches outside a widget that holds it, which scrolling may change; false
  // when it has less room than its text needs, which scrolling does not.
  bool placed;
  std::string what;
};

// Walks mapped widgets depth-first and checks each label with non-empty text three ways: width,
// height for that width, and placement inside each ancestor.
void CollectCut(GtkWidget* widget, std::vector<Cut>& out) {
  if (!gtk_widget_get_mapped(widget)) return;
  const char* text = GTK_IS_LABEL(widget) ? gtk_label_get_text(GTK_LABEL(widget)) : nullptr;
  if (text != nullptr && *text != '\0') {
    GtkAllocation own;
    gtk_widget_get_allocation(widget, &own);
    int minimum = 0;
    int natural = 0;
    gtk_widget_get_preferred_width(widget, &minimum, &natural);
    // A label that GTK may wrap needs its height for the width it has;
    // one that it may not, its whole width.
    const bool wraps = gtk_label_get_line_wrap(GTK_LABEL(widget));
    // A wrapping label's minimum width is what it needs to fit at all; a non-wrapping one needs
    // its natural width: 250 px given where 300 px is natural gives "is 250 px wide and needs
    // 300".
    const int neededWidth = wraps ? minimum : natural;
    if (own.width < neededWidth) {
      out.push_back({widget, false,
                     Describe(widget) + " is " + std::to_string(own.width) + " px wide and needs " +
                         std::to_string(neededWidth)});
    }
    int neededHeight = 0;
    // The height the label needs at the width it has, at least 1 px so the query has a width to
    // work with; the natural height is read but not used.
    gtk_widget_get_preferred_height_for_width(widget, std::max(own.width, 1), &neededHeight,
                                              &natural);
    if (own.height < neededHeight) {
      out.push_back({widget, false,
                     Describe(widget) + " is " + std::to_string(own.height) +
                         " px high and needs " + std::to_string(neededHeight)});
    }
    // Each ancestor in turn, innermost first; one that GTK cannot translate into is passed over.
    for (GtkWidget* holder = gtk_widget_get_parent(widget); holder != nullptr;
         holder = gtk_widget_get_parent(holder)) {
      int x = 0;
      int y = 0;
      if (!gtk_widget_translate_coordinates(widget, holder, 0, 0, &x, &y)) continue;
      const int width = gtk_widget_get_allocated_width(holder);
      const int height = gtk_widget_get_allocated_height(holder);
      // A viewport that scrolls only up and down shows the rows of its label
      // that the user scrolls to; its lines must fit across.
      if (GTK_IS_VIEWPORT(holder) && x >= 0 && x + own.width <= width) break;
      if (x < 0 || y < 0 || x + own.width > width || y + own.height > height) {
        out.push_back({widget, true,
                       Describe(widget) + " at " + std::to_string(x) + "," + std::to_string(y) +
                           " (" + std::to_string(own.width) + " x " + std::to_string(own.height) +
                           ") reaches outside its " + G_OBJECT_TYPE_NAME(holder) + " of " +
                           std::to_string(width) + " x " + std::to_string(height)});
        // Only the first holder the label reaches outside is reported, so a label gives at most
        // one placement finding.
        break;
      }
    }
  }
  // A label is also a widget, so this ends the walk at any leaf; containers go on to their
  // internal and ordinary children alike.
  if (!GTK_IS_CONTAINER(widget)) return;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        CollectCut(child, *static_cast<std::vector<Cut>*>(data));
      },
      &out);
}

// The window `top` reaching outside the screen, if it does.
void CollectOffScreen(wxWindow& top, std::vector<std::string>& out) {
  // The frame includes any window-manager decoration, and the screen is the root window's size.
  const wxRect frame = ShownFrame(top);
  GdkWindow* root = gdk_get_default_root_window();
  const wxRect screen(0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!screen.Contains(frame)) {
    out.push_back("the window at " + std::to_string(frame.x) + "," + std::to_string(frame.y) +
                  " (" + std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                  ") reaches outside the screen of " + std::to_string(screen.width) + " x " +
                  std::to_string(screen.height));
  }
}

// The values an adjustment takes from its start to its end in steps of an
// eighth of what it shows, so that each span up to seven eighths of that
// shows whole at one of them.
std::vector<double> ScrollStops(GtkAdjustment* adjustment) {
  // The highest value an adjustment takes is upper less the page size.
  const double lower = gtk_adjustment_get_lower(adjustment);
  const double last =
      gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
  // An eighth of the page, never below 1: lower 0, upper 1000 and page 400 give last 600, step 50
  // and stops 0, 50, ... 550, 600.
  const double step = std::max(gtk_adjustment_get_page_size(adjustment) / 8, 1.0);
  std::vector<double> stops{lower};
  for (double at = lower + step; at < last; at += step) stops.push_back(at);
  // When everything fits (last not above lower), the one stop is lower itself.
  if (last > lower) stops.push_back(last);
  return stops;
}

}  // namespace

// Findings at the current scroll positions only, followed by the window reaching outside the
// screen; a single message when the window is not shown.
std::vector<std::string> CutTexts(wxWindow& top) {
  GtkWidget* widget = Widget(&top);
  if (widget == nullptr || !gtk_widget_get_mapped(widget)) return {"the window is not shown"};
  std::vector<Cut> found;
  CollectCut(widget, found);
  std::vector<std::string> cut;
  for (const Cut& c : found) cut.push_back(c.what);
  CollectOffScreen(top, cut);
  return cut;
}

// Like CutTexts, but a label placed outside a holder counts only if no scroll position of `area`
// shows it whole; the positions tried are every horizontal stop at every vertical stop.
std::vector<std::string> CutTextsScrolledThrough(wxWindow& top, wxWindow* area) {
  GtkWidget* widget = Widget(&top);
  if (widget == nullptr || !gtk_widget_get_mapped(widget)) return {"the window is not shown"};
  GtkWidget* scrolled = Widget(area);
  // What does not scroll shows as it stands.
  if (scrolled == nullptr || !GTK_IS_SCROLLED_WINDOW(scrolled)) return CutTexts(top);
  GtkAdjustment* across = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scrolled));
  GtkAdjustment* down = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
  const auto scrollTo = [&](double x, double y) {
    gtk_adjustment_set_value(across, x);
    gtk_adjustment_set_value(down, y);
    // Waits for a frame so that the allocations read next reflect the new position.
    AwaitFrame(top);
  };
  const double left = gtk_adjustment_get_lower(across);
  const double start = gtk_adjustment_get_lower(down);
  // Size findings are taken at the start position; scrolling does not change how much room a label
  // gets.
  scrollTo(left, start);
  std::vector<Cut> found;
  CollectCut(widget, found);
  // Those placed outside what holds them, until a place shows them whole.
  std::vector<Cut> placed;
  std::vector<std::string> cut;
  for (Cut& c : found) {
    if (c.placed) {
      placed.push_back(std::move(c));
    } else {
      cut.push_back(std::move(c.what));
    }
  }
  for (const double y : ScrollStops(down)) {
    for (const double x : ScrollStops(across)) {
      // Once nothing is left to clear, the inner loop ends at once for each remaining vertical
      // stop.
      if (placed.empty()) break;
      scrollTo(x, y);
      std::vector<Cut> now;
      CollectCut(widget, now);
      // A label stays only while it is still placed outside a holder at this position; one frame
      // showing it whole clears it.
      std::erase_if(placed, [&](const Cut& c) {
        return std::none_of(now.begin(), now.end(),
                            [&](const Cut& n) { return n.placed && n.label == c.label; });
      });
    }
  }
  // The area goes back to where it started, so the caller finds it as it was before the check.
  scrollTo(left, start);
  for (Cut& c : placed) cut.push_back(std::move(c.what));
  CollectOffScreen(top, cut);
  return cut;
}

// True when either direction's content exceeds what it shows: lower 0, upper 1000 and page 400 can
// scroll.
bool HasMoreToScroll(wxWindow* area) {
  GtkWidget* scrolled = Widget(area);
  if (scrolled == nullptr || !GTK_IS_SCROLLED_WINDOW(scrolled)) return false;
  for (GtkAdjustment* adjustment :
       {gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scrolled)),
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled))}) {
    if (gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_lower(adjustment) >
        gtk_adjustment_get_page_size(adjustment))
      return true;
  }
  return false;
}

// Where `control` is not wholly shown: the first ancestor it reaches outside, else its reaching
// outside the screen; empty when it is whole.
std::string HiddenPart(wxWindow* control) {
  GtkWidget* widget = Widget(control);
  if (widget == nullptr) return "it has no widget";
  if (!gtk_widget_get_mapped(widget)) return "it is not shown";
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  const auto at = [&](int x, int y) {
    return std::to_string(x) + "," + std::to_string(y) + " (" + std::to_string(width) + " x " +
           std::to_string(height) + ")";
  };
  // Ends as the outermost ancestor, whose GdkWindow gives the screen origin.
  GtkWidget* top = widget;
  for (GtkWidget* holder = gtk_widget_get_parent(widget); holder != nullptr;
       holder = gtk_widget_get_parent(holder)) {
    top = holder;
    int x = 0;
    int y = 0;
    if (!gtk_widget_translate_coordinates(widget, holder, 0, 0, &x, &y)) continue;
    const int holderWidth = gtk_widget_get_allocated_width(holder);
    const int holderHeight = gtk_widget_get_allocated_height(holder);
    if (x < 0 || y < 0 || x + width > holderWidth || y + height > holderHeight) {
      return "at " + at(x, y) + " it reaches outside its " + G_OBJECT_TYPE_NAME(holder) + " of " +
             std::to_string(holderWidth) + " x " + std::to_string(holderHeight);
    }
  }
  // The top-level window itself on the screen.
  GdkWindow* window = gtk_widget_get_window(top);
  // An unrealized top-level has no GdkWindow and so no place on screen.
  if (window == nullptr) return "its window is not shown";
  int originX = 0;
  int originY = 0;
  gdk_window_get_origin(window, &originX, &originY);
  int x = 0;
  int y = 0;
  if (gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y)) {
    x += originX;
    y += originY;
  }
  GdkWindow* root = gdk_get_default_root_window();
  if (x < 0 || y < 0 || x + width > gdk_window_get_width(root) ||
      y + height > gdk_window_get_height(root)) {
    return "at " + at(x, y) + " on the screen it reaches outside the screen of " +
           std::to_string(gdk_window_get_width(root)) + " x " +
           std::to_string(gdk_window_get_height(root));
  }
  return {};
}

// The frame GDK reports in root-window coordinates, decorations included; an empty rectangle when
// the window is not mapped.
wxRect ShownFrame(wxWindow& top) {
  GtkWidget* widget = Widget(&top);
  if (widget == nullptr || !gtk_widget_get_mapped(widget)) return wxRect();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(widget), &frame);
  return wxRect(frame.x, frame.y, frame.width, frame.height);
}

// A window manager's frame makes the extents differ from the window's own origin and size: extents
// at 0,0 of 800 x 630 around a window at 0,30 of 800 x 600 mean a frame.
bool FramedByWindowManager(wxWindow& top) {
  GtkWidget* widget = Widget(&top);
  if (widget == nullptr || !gtk_widget_get_mapped(widget)) return false;
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(window, &frame);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(window, &x, &y);
  return wxRect(frame.x, frame.y, frame.width, frame.height) !=
         wxRect(x, y, gdk_window_get_width(window), gdk_window_get_height(window));
}

// The work area of the monitor GDK assigns to the window, which leaves out the space panels
// reserve; empty when the frame lies wholly inside it.
std::string FrameOutsideWorkArea(wxWindow& top) {
  GtkWidget* widget = Widget(&top);
  if (widget == nullptr || !gtk_widget_get_mapped(widget)) return "the window is not shown";
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkRectangle area{};
  gdk_monitor_get_workarea(
      gdk_display_get_monitor_at_window(gdk_window_get_display(window), window), &area);
  const wxRect frame = ShownFrame(top);
  const wxRect room(area.x, area.y, area.width, area.height);
  if (room.Contains(frame)) return {};
  const auto rect = [](const wxRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " (" + std::to_string(r.width) +
           " x " + std::to_string(r.height) + ")";
  };
  return "the window's frame at " + rect(frame) + " reaches outside the work area at " + rect(room);
}

namespace {

// The pixel value of `colour` in the screen's visual (TrueColor).
unsigned long PixelOf(Display* display, const wxColour& colour) {
  const Visual* visual = DefaultVisual(display, DefaultScreen(display));
  // Finds where the mask starts and how many bits it has, then scales the 8-bit value to that
  // width: a 5-bit channel starting at bit 11 takes 200 as 200 >> 3 = 25, shifted left by 11.
  const auto channel = [](unsigned long mask, unsigned char value) {
    // A visual without this channel adds nothing to the pixel.
    if (mask == 0) return 0ul;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    int bits = 0;
    while (((mask >> (shift + bits)) & 1) != 0) ++bits;
    const unsigned long scaled =
        bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
    return scaled << shift;
  };
  return channel(visual->red_mask, colour.Red()) | channel(visual->green_mask, colour.Green()) |
         channel(visual->blue_mask, colour.Blue());
}

}  // namespace

// Sets the root window's background to `colour` and repaints it; XSync returns only once the
// server has done so.
ScopedBackdrop::ScopedBackdrop(const wxColour& colour) {
  Display* display = XDisplay();
  const Window root = DefaultRootWindow(display);
  XSetWindowBackground(display, root, PixelOf(display, colour));
  XClearWindow(display, root);
  XSync(display, False);
}

ScopedBackdrop::~ScopedBackdrop() {
  Display* display = XDisplay();
  const Window root = DefaultRootWindow(display);
  // None on the root window brings back the server's default background.
  XSetWindowBackgroundPixmap(display, root, None);
  XClearWindow(display, root);
  XSync(display, False);
}

// A hash of every byte of the control drawn onto a fresh transparent surface, row padding
// included, so two hashes differ when the drawing changed; 0 when there is no widget or it has no
// size.
std::uint64_t DrawnPixelsHash(wxWindow* control) {
  GtkWidget* widget = Widget(control);
  if (widget == nullptr) return 0;
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  if (width <= 0 || height <= 0) return 0;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  // Cairo requires a flush before its pixel data is read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int bytes = cairo_image_surface_get_stride(surface) * height;
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a
  // Each byte is folded in by xor and then multiplied, in order.
  for (int i = 0; i < bytes; ++i) hash = (hash ^ data[i]) * 1099511628211u;
  cairo_surface_destroy(surface);
  return hash;
}

// Checks `done` before running anything, and returns its last answer: true as soon as it holds,
// false if `bound` passed first.
bool RunEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Wakes the blocking iteration below now and then, so that the bound holds
  // while nothing else happens.
  const guint tick = g_timeout_add(
      10, [](gpointer) { return gboolean{G_SOURCE_CONTINUE}; }, nullptr);
  bool result = done();
  while (!result && std::chrono::steady_clock::now() < deadline) {
    // Blocks until some source is ready; the tick above ensures that happens at least every 10 ms,
    // so the deadline is checked.
    g_main_context_iteration(nullptr, TRUE);
    // Events wx queued (CallAfter, posted events) are handled here too, since the GLib iteration
    // alone may not reach them.
    if (wxTheApp != nullptr) wxTheApp->ProcessPendingEvents();
    result = done();
  }
  // The tick must go, or it would keep waking the main loop after this returns.
  g_source_remove(tick);
  return result;
}

// wx's pending work first, so a change it queued is part of the frame waited for.
void AwaitFrame(wxWindow& top) {
  RunPendingEvents();
  AwaitFrame(Widget(&top));
}

// Waits until the frame clock has finished one paint, bounded by RunEventsUntil's default; returns
// at once for a null or unrealized widget, which has no clock.
void AwaitFrame(GtkWidget* top) {
  GdkFrameClock* clock = top != nullptr ? gtk_widget_get_frame_clock(top) : nullptr;
  if (clock == nullptr) return;
  bool painted = false;
  const gulong handler = g_signal_connect(
      clock, "after-paint",
      G_CALLBACK(+[](GdkFrameClock*, gpointer done) { *static_cast<bool*>(done) = true; }),
      &painted);
  // Asking for the layout phase makes the clock run a whole cycle even when nothing was
  // invalidated, so after-paint does come.
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
  RunEventsUntil([&] { return painted; });
  // Disconnected before returning, since `painted` lives on this stack frame.
  g_signal_handler_disconnect(clock, handler);
}

// Pre-order and depth-first, internal children included; once a match is found no further subtree
// is searched.
GtkWidget* FindWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& matches) {
  if (root == nullptr) return nullptr;
  if (matches(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  struct Search {
    const std::function<bool(GtkWidget*)>* matches;
    GtkWidget* found;
  } search{&matches, nullptr};
  gtk_container_forall(
      GTK_CONTAINER(root),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        // forall still visits the remaining children, but they are skipped once something is
        // found.
        if (s->found == nullptr) s->found = FindWidget(child, *s->matches);
      },
      &search);
  return search.found;
}

// The last mapped top-level in GTK's list that `matches`, wx's or GTK's own; null when none. The
// list is freed, the windows are not referenced.
GtkWindow* ShownGtkWindow(const std::function<bool(GtkWindow*)>& matches) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (gtk_widget_get_mapped(GTK_WIDGET(window)) && matches(window)) found = window;
  }
  g_list_free(windows);
  return found;
}

bool FocusTopLevel(wxWindow& top) {
  GtkWidget* widget = Widget(&top);
  // Only a widget that is a GtkWindow can be presented; anything else gives false.
  return widget != nullptr && GTK_IS_WINDOW(widget) && FocusWindow(GTK_WINDOW(widget));
}

bool FocusWindow(GtkWindow* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdkWindow == nullptr) return false;
  // Asked now, as a click now would: GTK's default, the time of the last
  // input it saw, may lie before the server's last change of focus (a
  // window manager that ended since), and the server would ignore it.
  gtk_window_present_with_time(window, gdk_x11_get_server_time(gdkWindow));
  // True once GTK reports the window active, false if that does not happen within RunEventsUntil's
  // bound.
  return RunEventsUntil([window] { return gtk_window_is_active(window) != FALSE; });
}

void PressKey(unsigned long keysym) {
  Display* display = XDisplay();
  // 0 means no key produces this keysym, and nothing is sent.
  const KeyCode code = XKeysymToKeycode(display, keysym);
  if (code == 0) return;
  // Shift is held when the key's unshifted symbol differs: 'A' maps to the same key as 'a', whose
  // first level is 'a', so Shift goes down around it.
  const bool shift = XkbKeycodeToKeysym(display, code, 0, 0) != keysym;
  const KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(display, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(display, shiftCode, False, CurrentTime);
  // XSync only puts the events on the server; GTK sees them when its events are next run.
  XSync(display, False);
}

// Keys go down in the given order and come up in reverse, so {Control_L, s} is Ctrl down, s down,
// s up, Ctrl up; keysyms with no key are left out.
void PressKeys(const std::vector<unsigned long>& chord) {
  Display* display = XDisplay();
  std::vector<KeyCode> codes;
  for (const unsigned long keysym : chord) {
    if (const KeyCode code = XKeysymToKeycode(display, keysym); code != 0) codes.push_back(code);
  }
  for (const KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto code = codes.rbegin(); code != codes.rend(); ++code)
    XTestFakeKeyEvent(display, *code, False, CurrentTime);
  XSync(display, False);
}

void TypeText(const std::string& text) {
  // Printable ASCII characters are their own keysyms.
  for (const char c : text) PressKey(static_cast<unsigned char>(c));
}

// Moves the real pointer onto the control's centre and clicks button 1, in up to three attempts;
// only a button gets its entry and press checked, other widgets get one attempt.
void ClickWithMouse(wxWindow* control) {
  GtkWidget* widget = Widget(control);
  if (widget == nullptr) return;
  // A page just shown is allocated in GTK's next frame.
  RunEventsUntil([widget] {
    return gtk_widget_get_mapped(widget) && gtk_widget_get_allocated_width(widget) > 1;
  });
  Display* display = XDisplay();
  // The pointer comes in from outside, as a hand moves it: a button takes a
  // click only once the pointer has entered it, which GTK learns from the
  // crossing, and the pointer may already rest there from an earlier test.
  // Where GTK never saw it enter (a window manager moved the window
  // meanwhile), the pointer goes there again.
  const auto pointerIn = [widget] {
    return (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_PRELIGHT) != 0;
  };
  // A button is let go only once GTK has seen it pressed. A press that went
  // elsewhere (the window moved just then) is let go in the screen's far
  // corner, which clicks nothing, and the click is made again.
  const bool confirm = GTK_IS_BUTTON(widget) && gtk_widget_is_sensitive(widget);
  const auto pressed = [widget] {
    return (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_ACTIVE) != 0;
  };
  const int screen = DefaultScreen(display);
  // Every attempt but the last gives up and retries when GTK did not see the pointer enter or the
  // button go down; the last presses regardless.
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    // A widget without a window of its own is allocated in its parent's.
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    // Such a widget's allocation is relative to its own window, whose origin was already taken.
    if (gtk_widget_get_has_window(widget)) {
      allocation.x = 0;
      allocation.y = 0;
    }
    x += allocation.x;
    y += allocation.y;
    // Origin 100,200 with allocation 10,20 of 80 x 30 puts the pointer first at 210,270, then at
    // the centre 150,235.
    XTestFakeMotionEvent(display, -1, x + allocation.width + 20, y + allocation.height + 20,
                         CurrentTime);
    XSync(display, False);
    // Waits for GTK to see the pointer leave, so that the next move is a fresh entry.
    if (GTK_IS_BUTTON(widget)) RunEventsUntil([&] { return !pointerIn(); });
    XTestFakeMotionEvent(display, -1, x + allocation.width / 2, y + allocation.height / 2,
                         CurrentTime);
    XSync(display, False);
    const bool last = attempt == kAttempts;
    if (GTK_IS_BUTTON(widget) && !RunEventsUntil(pointerIn) && !last) continue;
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    // Non-buttons and insensitive buttons do not wait for confirmation.
    if (!confirm || last || RunEventsUntil(pressed)) break;
    XTestFakeMotionEvent(display, -1, DisplayWidth(display, screen) - 1,
                         DisplayHeight(display, screen) - 1, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    RunEventsUntil([&] { return !pressed(); });
  }
  // The release that completes the click, at the centre when the press was confirmed.
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

// `x` and `y` are relative to the widget's allocation; button 5 is the X convention for one notch
// of the wheel downwards.
void TurnWheelDown(GtkWidget* widget, int x, int y) {
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  // A widget without a window of its own is allocated in its parent's.
  if (gtk_widget_get_has_window(widget)) {
    allocation.x = 0;
    allocation.y = 0;
  }
  int originX = 0;
  int originY = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &originX, &originY);
  Display* display = XDisplay();
  XTestFakeMotionEvent(display, -1, originX + allocation.x + x, originY + allocation.y + y,
                       CurrentTime);
  XTestFakeButtonEvent(display, 5, True, CurrentTime);
  XTestFakeButtonEvent(display, 5, False, CurrentTime);
  XSync(display, False);
}

// The first candidate that is the focused widget or one of its ancestors, so a control counts when
// an inner widget of it has focus; order matters when one candidate holds another.
wxWindow* FocusedAmong(wxWindow& top, const std::vector<wxWindow*>& candidates) {
  GtkWidget* window = Widget(&top);
  if (window == nullptr || !GTK_IS_WINDOW(window)) return nullptr;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  if (focus == nullptr) return nullptr;
  for (wxWindow* candidate : candidates) {
    GtkWidget* widget = Widget(candidate);
    if (widget != nullptr && (focus == widget || gtk_widget_is_ancestor(focus, widget)))
      return candidate;
  }
  return nullptr;
}

// Mnemonics of the labels mapped now anywhere in `top`, in tree order, duplicates kept.
std::vector<ShownAccelerator> ShownAccelerators(wxWindow& top) {
  std::vector<ShownAccelerator> found;
  if (GtkWidget* widget = Widget(&top)) CollectAccelerators(widget, found);
  return found;
}

}  // namespace vrl::testing
