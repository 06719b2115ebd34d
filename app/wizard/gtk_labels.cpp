#include "app/wizard/gtk_labels.h"

#include <gtk/gtk.h>
#include <wx/fontutil.h>
#include <wx/nativewin.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace vrl {
// The toolkit's "&" mnemonics in GTK's form: "&x" becomes "_x", "&&" a
// plain "&", and a plain "_" is doubled.
wxString GtkMnemonics(const wxString& text) {
  wxString out;
  for (auto it = text.begin(); it != text.end(); ++it) {
    if (*it == '_') {
      out += "__";
    } else if (*it == '&' && it + 1 != text.end()) {
      ++it;
      out += *it == '&' ? wxString("&") : wxString("_") + *it;
    } else {
      out += *it;
    }
  }
  return out;
}

void SetLinkLabel(wxHyperlinkCtrl* link, const wxString& text) {
  link->SetLabel(wxControl::EscapeMnemonics(text));
  if (GtkWidget* widget = link->GetHandle(); widget != nullptr && GTK_IS_BUTTON(widget))
    gtk_button_set_use_underline(GTK_BUTTON(widget), TRUE);
}

void SetButtonLabel(wxButton* button, const wxString& text) {
  button->SetLabel(text);
  // The toolkit keeps the size of the first label as the button's best size:
  // a longer text ("Fertig stellen" for "Finish") would fill the button
  // from edge to edge, or be cut.
  button->InvalidateBestSize();
  GtkWidget* widget = button->GetHandle();
  if (widget == nullptr || !GTK_IS_BUTTON(widget)) return;
  gboolean stock = FALSE;
  g_object_get(widget, "use-stock", &stock, nullptr);
  if (!stock) return;
  g_object_set(widget, "use-stock", FALSE, "use-underline", TRUE, "label",
               static_cast<const char*>(GtkMnemonics(text).utf8_str()), nullptr);
}

namespace {

// The widths of the borders and padding of `widget`'s style.
GtkBorder FrameOf(GtkWidget* widget) {
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  const GtkStateFlags state = gtk_style_context_get_state(style);
  GtkBorder border{};
  GtkBorder padding{};
  gtk_style_context_get_border(style, state, &border);
  gtk_style_context_get_padding(style, state, &padding);
  return GtkBorder{static_cast<gint16>(border.left + padding.left),
                   static_cast<gint16>(border.right + padding.right),
                   static_cast<gint16>(border.top + padding.top),
                   static_cast<gint16>(border.bottom + padding.bottom)};
}

// The size the label `widget` takes wrapped at `width` pixels (or in lines
// as long as its text's, at -1), its frame included, in the font its style
// gives it now. GTK's own measure uses the font of the style it last drew
// the label with: for a label not shown yet (on a page the wizard has not
// turned to) that is the desktop's font, not the label's own, and a
// desktop face that wraps into fewer lines (Z003) left the label too low
// for its text.
wxSize LaidOutSize(GtkWidget* widget, int width) {
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  const GtkStateFlags state = gtk_style_context_get_state(style);
  // Asked for, the style is made afresh where it changed since.
  PangoFontDescription* font = nullptr;
  gtk_style_context_get(style, state, GTK_STYLE_PROPERTY_FONT, &font, nullptr);
  GtkBorder margin{};
  gtk_style_context_get_margin(style, state, &margin);
  const GtkBorder frame = FrameOf(widget);
  const int across = margin.left + margin.right + frame.left + frame.right;
  const int down = margin.top + margin.bottom + frame.top + frame.bottom;
  // Laid out as the label lays out its text.
  GtkLabel* label = GTK_LABEL(widget);
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, gtk_label_get_text(label));
  if (font != nullptr) pango_layout_set_font_description(layout, font);
  pango_layout_set_attributes(layout, gtk_label_get_attributes(label));
  if (width >= 0) {
    pango_layout_set_wrap(layout, gtk_label_get_line_wrap_mode(label));
    pango_layout_set_width(layout, std::max(width - across, 1) * PANGO_SCALE);
  }
  int laidWidth = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &laidWidth, &height);
  g_object_unref(layout);
  if (font != nullptr) pango_font_description_free(font);
  return wxSize(laidWidth + across, height + down);
}

}  // namespace

void WrapWithin(wxStaticText* text, int width) {
  GtkWidget* widget = text->GetHandle();
  if (widget == nullptr || !GTK_IS_LABEL(widget)) return;
  gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
  // A word wider than the page (a path) would run off it otherwise; it
  // breaks without a hyphen, which a path does not hold.
  gtk_label_set_line_wrap_mode(GTK_LABEL(widget), PANGO_WRAP_WORD_CHAR);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
  gtk_label_set_attributes(GTK_LABEL(widget), attributes);
  pango_attr_list_unref(attributes);
  text->SetMinSize(wxSize(width, LaidOutSize(widget, width).y));
  text->InvalidateBestSize();
}

void WrapBeyond(wxStaticText* text, int width) {
  GtkWidget* widget = text->GetHandle();
  if (widget == nullptr || !GTK_IS_LABEL(widget)) return;
  if (LaidOutSize(widget, -1).x > width) {
    WrapWithin(text, width);
    return;
  }
  // As wide as its lines: GTK wraps none of them.
  text->SetMinSize(wxDefaultSize);
  text->InvalidateBestSize();
}

namespace {

constexpr int kListMargin = 3;  // between the frame and the text, left and right

// The lines of a reading list as GTK's list model: a row each, made by the
// caller's function when GTK first asks for it (to measure, draw or copy
// it) and kept. Rows never change; new lines come as a new model. Main
// thread only, as GTK is.
struct LineSource {
  std::size_t count = 0;
  std::function<std::string(std::size_t)> make;
  std::function<std::string(std::size_t)> copy;  // made at each copy, not kept
  std::vector<std::string> made;
  std::vector<bool> done;

  const std::string& at(std::size_t row) {
    if (!done[row]) {
      made[row] = make(row);
      done[row] = true;
    }
    return made[row];
  }
  std::string copied(std::size_t row) { return copy ? copy(row) : at(row); }
};

struct LineModel {
  GObject parent;
  LineSource* source;
  gint stamp;
};

struct LineModelClass {
  GObjectClass parent;
};

GType LineModelType();

LineSource& SourceOf(GtkTreeModel* model) { return *reinterpret_cast<LineModel*>(model)->source; }

// An iterator holds its row's index.
gboolean RowIter(GtkTreeModel* model, GtkTreeIter* iter, std::size_t row) {
  if (row >= SourceOf(model).count) {
    iter->stamp = 0;
    return FALSE;
  }
  iter->stamp = reinterpret_cast<LineModel*>(model)->stamp;
  iter->user_data = GSIZE_TO_POINTER(row);
  return TRUE;
}

std::size_t RowOf(GtkTreeIter* iter) { return GPOINTER_TO_SIZE(iter->user_data); }

GtkTreeModelFlags LineFlags(GtkTreeModel*) {
  return static_cast<GtkTreeModelFlags>(GTK_TREE_MODEL_LIST_ONLY | GTK_TREE_MODEL_ITERS_PERSIST);
}
gint LineColumns(GtkTreeModel*) { return 1; }
GType LineColumnType(GtkTreeModel*, gint) { return G_TYPE_STRING; }

gboolean LineIter(GtkTreeModel* model, GtkTreeIter* iter, GtkTreePath* path) {
  if (gtk_tree_path_get_depth(path) != 1) return FALSE;
  const gint row = gtk_tree_path_get_indices(path)[0];
  return row >= 0 && RowIter(model, iter, static_cast<std::size_t>(row));
}

GtkTreePath* LinePath(GtkTreeModel*, GtkTreeIter* iter) {
  return gtk_tree_path_new_from_indices(static_cast<gint>(RowOf(iter)), -1);
}

void LineValue(GtkTreeModel* model, GtkTreeIter* iter, gint, GValue* value) {
  g_value_init(value, G_TYPE_STRING);
  g_value_set_string(value, SourceOf(model).at(RowOf(iter)).c_str());
}

gboolean LineNext(GtkTreeModel* model, GtkTreeIter* iter) {
  return RowIter(model, iter, RowOf(iter) + 1);
}

gboolean LinePrevious(GtkTreeModel* model, GtkTreeIter* iter) {
  const std::size_t row = RowOf(iter);
  return row > 0 && RowIter(model, iter, row - 1);
}

gboolean LineChildren(GtkTreeModel* model, GtkTreeIter* iter, GtkTreeIter* parent) {
  return parent == nullptr && RowIter(model, iter, 0);
}

gboolean LineHasChild(GtkTreeModel*, GtkTreeIter*) { return FALSE; }

gint LineChildCount(GtkTreeModel* model, GtkTreeIter* iter) {
  return iter == nullptr ? static_cast<gint>(SourceOf(model).count) : 0;
}

gboolean LineNthChild(GtkTreeModel* model, GtkTreeIter* iter, GtkTreeIter* parent, gint n) {
  return parent == nullptr && n >= 0 && RowIter(model, iter, static_cast<std::size_t>(n));
}

gboolean LineParent(GtkTreeModel*, GtkTreeIter*, GtkTreeIter*) { return FALSE; }

void LineModelInterface(gpointer table, gpointer) {
  auto* iface = static_cast<GtkTreeModelIface*>(table);
  iface->get_flags = LineFlags;
  iface->get_n_columns = LineColumns;
  iface->get_column_type = LineColumnType;
  iface->get_iter = LineIter;
  iface->get_path = LinePath;
  iface->get_value = LineValue;
  iface->iter_next = LineNext;
  iface->iter_previous = LinePrevious;
  iface->iter_children = LineChildren;
  iface->iter_has_child = LineHasChild;
  iface->iter_n_children = LineChildCount;
  iface->iter_nth_child = LineNthChild;
  iface->iter_parent = LineParent;
}

GObjectClass* lineModelParent = nullptr;

void LineModelFinalize(GObject* object) {
  delete reinterpret_cast<LineModel*>(object)->source;
  lineModelParent->finalize(object);
}

void LineModelClassInit(gpointer table, gpointer) {
  lineModelParent = G_OBJECT_CLASS(g_type_class_peek_parent(table));
  G_OBJECT_CLASS(table)->finalize = LineModelFinalize;
}

void LineModelInit(GTypeInstance* instance, gpointer) {
  auto* model = reinterpret_cast<LineModel*>(instance);
  model->source = new LineSource;
  model->stamp = static_cast<gint>(g_random_int());
}

GType LineModelType() {
  static const GType type = [] {
    const GTypeInfo info{sizeof(LineModelClass),
                         nullptr,
                         nullptr,
                         LineModelClassInit,
                         nullptr,
                         nullptr,
                         sizeof(LineModel),
                         0,
                         LineModelInit,
                         nullptr};
    const GType registered = g_type_register_static(G_TYPE_OBJECT, "VrlReadingListLines", &info,
                                                    static_cast<GTypeFlags>(0));
    const GInterfaceInfo model{LineModelInterface, nullptr, nullptr};
    g_type_add_interface_static(registered, GTK_TYPE_TREE_MODEL, &model);
    return registered;
  }();
  return type;
}

// The parts of a reading list: its scrolled window holds the tree view,
// whose one column draws each line with one text renderer.
struct ReadingList {
  GtkScrolledWindow* scrolled = nullptr;
  GtkTreeView* view = nullptr;
  GtkCellRenderer* text = nullptr;
};

ReadingList PartsOf(wxWindow* list) {
  GtkWidget* widget = list != nullptr ? list->GetHandle() : nullptr;
  if (widget == nullptr || !GTK_IS_SCROLLED_WINDOW(widget)) return {};
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(widget));
  if (view == nullptr || !GTK_IS_TREE_VIEW(view)) return {};
  GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(view), 0);
  if (column == nullptr) return {};
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
  GtkCellRenderer* text = cells != nullptr ? GTK_CELL_RENDERER(cells->data) : nullptr;
  g_list_free(cells);
  if (text == nullptr) return {};
  return {GTK_SCROLLED_WINDOW(widget), GTK_TREE_VIEW(view), text};
}

// The width the renderer wraps lines at in a column `width` pixels wide:
// what the column leaves its cell.
int WrapWidth(GtkTreeView* view, int width) {
  int separator = 0;
  gtk_widget_style_get(GTK_WIDGET(view), "horizontal-separator", &separator, nullptr);
  return std::max(width - separator - 2 * kListMargin, 1);
}

gboolean MeasureRowsAgain(gpointer column) {
  gtk_tree_view_column_queue_resize(GTK_TREE_VIEW_COLUMN(column));
  g_object_unref(column);
  return G_SOURCE_REMOVE;
}

// GTK measures a row's height at the renderer's wrap width and draws its
// lines within the column's width: the two are kept the same, and the rows
// are measured again when the column's width changes. Not from within the
// allocation, which GTK would not measure the rows again for.
void FollowColumnWidth(GtkWidget* view, GdkRectangle*, gpointer renderer) {
  GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(view), 0);
  if (column == nullptr) return;
  const int wrap = WrapWidth(GTK_TREE_VIEW(view), gtk_tree_view_column_get_width(column));
  int now = -1;
  g_object_get(renderer, "wrap-width", &now, nullptr);
  if (now == wrap) return;
  g_object_set(renderer, "wrap-width", wrap, nullptr);
  g_idle_add(MeasureRowsAgain, g_object_ref(column));
}

// The selected lines as they are copied, in their order, one a line.
std::string SelectedLines(GtkTreeView* view) {
  GtkTreeModel* model = nullptr;
  GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(view), &model);
  std::string text;
  bool first = true;
  for (GList* it = rows; model != nullptr && it != nullptr; it = it->next) {
    GtkTreeIter row;
    if (!gtk_tree_model_get_iter(model, &row, static_cast<GtkTreePath*>(it->data))) continue;
    if (!first) text += '\n';
    first = false;
    text += SourceOf(model).copied(RowOf(&row));
  }
  g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
  return text;
}

// The keys that scroll a text box scroll the list too, without moving its
// cursor or selection; with Shift they stay the list's: they extend its
// selection. Ctrl+C (and Ctrl+Insert) copies the selected lines; Ctrl+A
// is the list's own, selecting them all. Enter goes to the window.
gboolean OnReadingListKey(GtkWidget* view, GdkEventKey* event, gpointer scrolled) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers == GDK_CONTROL_MASK &&
      (event->keyval == GDK_KEY_c || event->keyval == GDK_KEY_C ||
       event->keyval == GDK_KEY_Insert || event->keyval == GDK_KEY_KP_Insert)) {
    const std::string text = SelectedLines(GTK_TREE_VIEW(view));
    GtkClipboard* clipboard = gtk_widget_get_clipboard(view, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return TRUE;
  }
  if (modifiers != 0) return FALSE;
  if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
      event->keyval == GDK_KEY_ISO_Enter) {
    // The list has nothing to open: Enter is the window's, its default
    // button's, as on a text.
    GtkWidget* top = gtk_widget_get_toplevel(view);
    return GTK_IS_WINDOW(top) && gtk_window_activate_default(GTK_WINDOW(top));
  }
  GtkAdjustment* rows = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
  const double value = gtk_adjustment_get_value(rows);
  double to = value;
  switch (event->keyval) {
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      to = value - gtk_adjustment_get_step_increment(rows);
      break;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      to = value + gtk_adjustment_get_step_increment(rows);
      break;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      to = value - gtk_adjustment_get_page_increment(rows);
      break;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      to = value + gtk_adjustment_get_page_increment(rows);
      break;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      to = gtk_adjustment_get_lower(rows);
      break;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      to = gtk_adjustment_get_upper(rows);
      break;
    default:
      return FALSE;
  }
  gtk_adjustment_set_value(rows, to);  // GTK keeps it within bounds
  return TRUE;
}

// A tree view draws no gaps between rows or around cells here: its rows
// stand as the lines of a text do.
constexpr char kListStyle[] =
    "treeview { -GtkTreeView-horizontal-separator: 0; -GtkTreeView-vertical-separator: 0; }";

}  // namespace

wxWindow* MakeReadingList(wxWindow* parent, const wxFont& font) {
  // Not a label or a text box: both lay out their whole text at once (a
  // list of thousands of lines froze the window for minutes), and GTK's
  // text box gives no way to keep Pango from drawing a hyphen where it
  // breaks a word. A tree view lays out the rows it shows, and measures
  // the others while idle.
  GtkWidget* view = gtk_tree_view_new();
  GtkTreeView* tree = GTK_TREE_VIEW(view);
  gtk_tree_view_set_headers_visible(tree, FALSE);
  // Typing would open a search field.
  gtk_tree_view_set_enable_search(tree, FALSE);
  gtk_tree_view_set_rubber_banding(tree, TRUE);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(tree), GTK_SELECTION_MULTIPLE);
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, kListStyle, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(style);

  GtkCellRenderer* text = gtk_cell_renderer_text_new();
  PangoAttrList* attributes = pango_attr_list_new();
  // Lines break between words and within a word longer than a line (a
  // path), without a hyphen, which a path does not hold.
  pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
  if (font.IsOk()) {
    pango_attr_list_insert(attributes,
                           pango_attr_font_desc_new(font.GetNativeFontInfo()->description));
  }
  g_object_set(text, "attributes", attributes, "wrap-mode", PANGO_WRAP_WORD_CHAR, "wrap-width", 1,
               "xpad", kListMargin, "ypad", 0, nullptr);
  pango_attr_list_unref(attributes);
  GtkTreeViewColumn* column =
      gtk_tree_view_column_new_with_attributes("", text, "text", 0, nullptr);
  // The column asks for no width of its own (it would ask for its wrap
  // width, and grow the list with each allocation) and takes the list's.
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(column, 1);
  gtk_tree_view_column_set_expand(column, TRUE);
  gtk_tree_view_append_column(tree, column);
  g_signal_connect_after(view, "size-allocate", G_CALLBACK(FollowColumnWidth), text);

  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(scrolled), view);
  // The frame takes no focus of its own (GTK's scrolled window would, as
  // the first thing on the page, and Tab would reach the list's lines only
  // after the page's buttons): focus given to the list goes to its lines.
  gtk_widget_set_can_focus(scrolled, FALSE);
  gtk_widget_show_all(scrolled);
  g_signal_connect(view, "key-press-event", G_CALLBACK(OnReadingListKey), scrolled);
  return new wxNativeWindow(parent, wxID_ANY, scrolled);
}

void SetReadingListLines(wxWindow* list, std::size_t count,
                         std::function<std::string(std::size_t)> line,
                         std::function<std::string(std::size_t)> copied) {
  const ReadingList parts = PartsOf(list);
  if (parts.view == nullptr) return;
  auto* model = static_cast<LineModel*>(g_object_new(LineModelType(), nullptr));
  model->source->count = count;
  model->source->make = std::move(line);
  model->source->copy = std::move(copied);
  model->source->made.resize(count);
  model->source->done.resize(count);
  gtk_tree_view_set_model(parts.view, GTK_TREE_MODEL(model));
  g_object_unref(model);
  gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(parts.scrolled), 0);
}

int ReadingListHeight(wxWindow* list, int width, int rows) {
  const ReadingList parts = PartsOf(list);
  if (parts.view == nullptr) return list->GetBestSize().y;
  GtkWidget* frame = GTK_WIDGET(parts.scrolled);
  // Around the rows: the scrolled window's frame, and a scroll bar that
  // takes room of its own.
  const GtkBorder outer = FrameOf(frame);
  int across = outer.left + outer.right;
  const int down = outer.top + outer.bottom;
  if (!gtk_scrolled_window_get_overlay_scrolling(parts.scrolled)) {
    if (GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(parts.scrolled)) {
      int minimum = 0;
      int natural = 0;
      gtk_widget_get_preferred_width(bar, &minimum, &natural);
      across += natural;
    }
  }
  const int wrap = WrapWidth(parts.view, width - across);
  // The rows are measured at this width from the start; a list given
  // another width measures them again.
  g_object_set(parts.text, "wrap-width", wrap, nullptr);
  // The first rows laid out as the renderer lays them out, until they
  // hold `rows` lines: the height does not depend on the rows after them.
  PangoAttrList* attributes = nullptr;
  g_object_get(parts.text, "attributes", &attributes, nullptr);
  PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(parts.view), nullptr);
  pango_layout_set_attributes(layout, attributes);
  pango_layout_set_width(layout, wrap * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  GtkTreeModel* model = gtk_tree_view_get_model(parts.view);
  int lines = 0;
  int height = 0;
  GtkTreeIter row;
  for (bool more = model != nullptr && gtk_tree_model_get_iter_first(model, &row);
       more && lines < rows; more = gtk_tree_model_iter_next(model, &row)) {
    gchar* text = nullptr;
    gtk_tree_model_get(model, &row, 0, &text, -1);
    pango_layout_set_text(layout, text != nullptr ? text : "", -1);
    g_free(text);
    int rowHeight = 0;
    pango_layout_get_pixel_size(layout, nullptr, &rowHeight);
    const int rowLines = std::max(pango_layout_get_line_count(layout), 1);
    if (lines + rowLines > rows) {
      // Its first lines only, whole ones.
      rowHeight = rowHeight / rowLines * (rows - lines);
    }
    lines += rowLines;
    height += rowHeight;
  }
  g_object_unref(layout);
  if (attributes != nullptr) pango_attr_list_unref(attributes);
  return down + height;
}

void FitHeightToText(wxTextCtrl* field) {
  GtkWidget* widget = field->GetHandle();
  if (widget == nullptr || !GTK_IS_ENTRY(widget)) return;
  // GTK's own height for the entry's font, frame and padding, without the
  // size the toolkit last requested for it.
  int requestedWidth = -1;
  int requestedHeight = -1;
  gtk_widget_get_size_request(widget, &requestedWidth, &requestedHeight);
  gtk_widget_set_size_request(widget, -1, -1);
  int minimum = 0;
  int natural = 0;
  gtk_widget_get_preferred_height(widget, &minimum, &natural);
  gtk_widget_set_size_request(widget, requestedWidth, requestedHeight);
  field->SetMinSize(wxSize(field->GetMinSize().x, natural));
  field->InvalidateBestSize();
}

namespace {

// The widest text of `length` characters from `alphabet` as `layout` lays
// it out: a text's width is its characters' widths and the kerning of each
// pair of neighbours, so the widest ends, at each length, in the character
// that leaves the most.
std::wstring WidestText(PangoLayout* layout, std::wstring_view alphabet, std::size_t length) {
  const auto width = [layout](std::wstring_view text) {
    const std::string bytes = wxString(text.data(), text.size()).utf8_string();
    pango_layout_set_text(layout, bytes.data(), static_cast<int>(bytes.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    return logical.width;
  };
  const std::size_t n = alphabet.size();
  if (n == 0 || length == 0) return {};
  std::vector<int> alone(n);
  for (std::size_t a = 0; a < n; ++a) alone[a] = width(alphabet.substr(a, 1));
  std::vector<int> kerning(n * n);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      const wchar_t pair[] = {alphabet[a], alphabet[b]};
      kerning[a * n + b] = width(std::wstring_view(pair, 2)) - alone[a] - alone[b];
    }
  }
  // widest[k][c]: the widest text of k + 1 characters ending in c, and the
  // character before c in it.
  std::vector<std::vector<int>> widest(length, std::vector<int>(n));
  std::vector<std::vector<std::size_t>> before(length, std::vector<std::size_t>(n));
  widest[0] = alone;
  for (std::size_t k = 1; k < length; ++k) {
    for (std::size_t c = 0; c < n; ++c) {
      for (std::size_t b = 0; b < n; ++b) {
        const int w = widest[k - 1][b] + kerning[b * n + c] + alone[c];
        if (b == 0 || w > widest[k][c]) {
          widest[k][c] = w;
          before[k][c] = b;
        }
      }
    }
  }
  std::size_t last = static_cast<std::size_t>(
      std::max_element(widest[length - 1].begin(), widest[length - 1].end()) -
      widest[length - 1].begin());
  std::wstring text(length, L' ');
  for (std::size_t k = length; k-- > 0;) {
    text[k] = alphabet[last];
    last = before[k][last];
  }
  return text;
}

}  // namespace

void FitWidthToWidest(wxTextCtrl* field, std::wstring_view alphabet, std::size_t length) {
  GtkWidget* widget = field->GetHandle();
  if (widget == nullptr || !GTK_IS_ENTRY(widget)) return;
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, nullptr);
  const std::wstring widest = WidestText(layout, alphabet, length);
  // The widest text measured whole, as the entry draws it.
  const std::string bytes = wxString(widest).utf8_string();
  pango_layout_set_text(layout, bytes.data(), static_cast<int>(bytes.size()));
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  const GtkBorder frame = FrameOf(widget);
  field->SetMinSize(wxSize(logical.width + frame.left + frame.right, field->GetMinSize().y));
  field->InvalidateBestSize();
}

void FocusKeepingCaret(wxTextCtrl* field) {
  GtkWidget* widget = field->GetHandle();
  if (widget != nullptr && GTK_IS_ENTRY(widget) && gtk_widget_get_realized(widget)) {
    // The toolkit learns of the focus from GTK's focus event, as after a click.
    gtk_entry_grab_focus_without_selecting(GTK_ENTRY(widget));
    return;
  }
  const long from = field->GetInsertionPoint();
  field->SetFocus();
  field->SetInsertionPoint(from);
}

}  // namespace vrl
