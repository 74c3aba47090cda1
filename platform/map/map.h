// Maps, the page layout, the map document and the application.
//
//   auto doc = host::MakeRef<Document>("atlas.mxd");
//   auto map = doc->AddMap("Layers");      // the first map becomes the focus map
//   map->AddLayer(layer);
//   doc->SetFocusMap(other);              // raises FocusMapChanged on the page layout
//   auto app = host::MakeRef<Application>(doc);   // current tool: the host's select tool
//   SetAnnounceReplacements(true);        // replacements through the seam raise events
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/carto.h"
#include "host/events.h"
#include "platform/map/layers.h"
#include "platform/map/standalone_table.h"

namespace tolvane::map {

class Workspace;

// The name of the host's own select tool, current when a session starts.
inline constexpr const char* kSelectToolName = "esriArcMapUI.SelectFeaturesTool";

class Map final : public virtual host::IMap,
                  public virtual host::IActiveView,
                  public host::EventSource<host::ActiveViewEvents> {
 public:
  explicit Map(std::string name = "Layers") : name_(std::move(name)) {}

  std::string Name() const override { return name_; }
  int32_t LayerCount() const override { return static_cast<int32_t>(layers_.size()); }
  // Error 9 outside 0 .. LayerCount() - 1.
  host::Ref<host::ILayer> Layer(int32_t index) const override;
  // Appends the layer and raises ItemAdded.
  void AddLayer(const host::Ref<host::ILayer>& layer) override;
  int32_t StandaloneTableCount() const override { return static_cast<int32_t>(tables_.size()); }
  host::Ref<host::IStandaloneTable> StandaloneTable(int32_t index) const override;
  // Appends the table (of this platform's kind, else Error 13) and raises ItemAdded.
  void AddStandaloneTable(const host::Ref<host::IStandaloneTable>& table) override;
  // Over the workspaces of the layers (depth first) and then of the stand-alone tables, in the
  // order they are first met, each workspace's relationship classes in its own order. Empty Ref
  // when none matches; Error 5 for a role code other than 1, 2, 3.
  host::Ref<host::IEnumRelationshipClass> RelationshipClasses(
      const host::Ref<host::IObjectClass>& object_class, int32_t role) const override;
  // Records the redraw (and tells the listener, if any); raises no event.
  void PartialRefresh(int32_t phase, const host::Ref<host::Object>& data,
                      const host::Ref<host::Object>& envelope) override;

  // Plain API.
  void SetName(std::string name) { name_ = std::move(name); }
  const std::vector<host::Ref<host::ILayer>>& Layers() const noexcept { return layers_; }
  const std::vector<host::Ref<map::StandaloneTable>>& Tables() const noexcept { return tables_; }
  std::vector<std::shared_ptr<Workspace>> Workspaces() const;
  // Phases of the partial redraws so far, in order.
  const std::vector<int32_t>& Refreshes() const noexcept { return refreshes_; }
  int32_t RefreshCount(int32_t phase) const;
  void ClearRefreshes() { refreshes_.clear(); }
  void SetRefreshListener(std::function<void(int32_t phase)> listener) {
    refresh_listener_ = std::move(listener);
  }
  void RaiseSelectionChanged() { Raise(&host::ActiveViewEvents::SelectionChanged); }

 private:
  std::string name_;
  std::vector<host::Ref<host::ILayer>> layers_;
  std::vector<host::Ref<map::StandaloneTable>> tables_;
  std::vector<int32_t> refreshes_;
  std::function<void(int32_t)> refresh_listener_;
};

class PageLayout final : public virtual host::IPageLayout,
                         public virtual host::IActiveView,
                         public host::EventSource<host::ActiveViewEvents> {
 public:
  void PartialRefresh(int32_t phase, const host::Ref<host::Object>&,
                      const host::Ref<host::Object>&) override {
    refreshes_.push_back(phase);
  }
  const std::vector<int32_t>& Refreshes() const noexcept { return refreshes_; }
  void RaiseFocusMapChanged() { Raise(&host::ActiveViewEvents::FocusMapChanged); }

 private:
  std::vector<int32_t> refreshes_;
};

class Document final : public virtual host::IDocument, public virtual host::IMxDocument {
 public:
  explicit Document(std::string title = "Untitled");

  std::string Title() const override { return title_; }
  // Empty only while the document has no map.
  host::Ref<host::IMap> FocusMap() const override { return focus_; }
  host::Ref<host::IPageLayout> PageLayout() const override { return layout_; }

  // Plain API. The first map added becomes the focus map (without an event).
  host::Ref<map::Map> AddMap(std::string name);
  void AddMap(const host::Ref<map::Map>& map);
  // map must be one of the document's maps (else host::Error). Raises FocusMapChanged on the
  // page layout when the focus map changes.
  void SetFocusMap(const host::Ref<map::Map>& map);
  const host::Ref<map::Map>& Focus() const noexcept { return focus_; }
  const std::vector<host::Ref<map::Map>>& Maps() const noexcept { return maps_; }
  const host::Ref<map::PageLayout>& Layout() const noexcept { return layout_; }
  // By exact name; empty when absent.
  host::Ref<map::Map> FindMap(const std::string& name) const;

 private:
  std::string title_;
  std::vector<host::Ref<map::Map>> maps_;
  host::Ref<map::Map> focus_;
  host::Ref<map::PageLayout> layout_;
};

class CommandItem final : public virtual host::ICommandItem {
 public:
  explicit CommandItem(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// The map application's "announce replacements" setting, for the application of this thread.
// Off (the default), a selection replaced through ITableSelection raises no event: each user
// action is propagated once, and only the host's own tools (tools.h) raise selection events.
// On, such a replacement raises the replaced object's own event at once, never the map's
// SelectionChanged (whose handler would start the propagation again, without end). A
// PlatformScope starts it off and puts the previous value back when it ends.
bool AnnounceReplacements() noexcept;
// Returns the previous value.
bool SetAnnounceReplacements(bool on) noexcept;

// The application without the map-application marker (what another host would hand over).
class ApplicationBase : public virtual host::IApplication {
 public:
  host::Ref<host::IDocument> Document() const override { return document_; }
  host::Ref<host::ICommandItem> CurrentTool() const override { return tool_; }

  const host::Ref<map::Document>& Doc() const noexcept { return document_; }
  void SetDocument(host::Ref<map::Document> document) { document_ = std::move(document); }
  // Empty: no current tool.
  void SetCurrentTool(const host::Ref<host::ICommandItem>& tool) { tool_ = tool; }
  // An empty name means no current tool.
  void SetCurrentTool(const std::string& name);
  // The focus map of the document; empty when there is none.
  host::Ref<map::Map> FocusMap() const;

 protected:
  explicit ApplicationBase(host::Ref<map::Document> document);

 private:
  host::Ref<map::Document> document_;
  host::Ref<host::ICommandItem> tool_;
};

// The map application. It starts with the host's select tool current.
class Application final : public ApplicationBase, public virtual host::IMxApplication {
 public:
  explicit Application(host::Ref<map::Document> document = nullptr)
      : ApplicationBase(std::move(document)) {}
};

// An application that is not the map application (no IMxApplication).
class OtherApplication final : public ApplicationBase {
 public:
  explicit OtherApplication(host::Ref<map::Document> document = nullptr)
      : ApplicationBase(std::move(document)) {}
};

}  // namespace tolvane::map
