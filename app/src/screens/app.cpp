#include "screens/app.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "core/log.h"
#include "core/model_config.h"
#include "screens/components/components.h"
#include "screens/screens.h"
#include "screens/stylesheet.h"
#include "screens/tasks.h"
#include "window.h"

namespace fw {

using namespace ui::html;

Store make_store(Backend& backend) {
  Store s;
  auto chars = backend.db()->list_characters();
  s.characters = ui::Signal<std::vector<Character>>(chars ? std::move(*chars) : std::vector<Character>{});
  s.sidebar_open = ui::Signal<bool>(true);
  s.scene_revision = ui::Signal<uint32_t>(0);
  // An empty sidebar must not pass for "no characters" when the read failed.
  s.notice = ui::Signal<std::optional<std::string>>(
      chars ? std::nullopt : std::optional(fmt::format("Couldn't read the characters: {:#}", chars.error())));
  s.download_progress = ui::Signal<std::optional<DownloadProgress>>(std::nullopt);
  s.config_revision = ui::Signal<uint32_t>(0);
  return s;
}

namespace {
// A window without its store is useless: it says why and ends (after the
// person has read the dialog, when there is a window to show it over).
BackendHandle create_backend_or_stop() {
  auto backend = Backend::create();
  if (backend) return std::move(*backend);
  std::string msg = fmt::format("failed to initialize backend: {:#}", backend.error());
  log::app().critical("{}", msg);
  log::app().flush();
  fmt::print(stderr, "{}\n", msg);
  report_start_failure(msg);
  return nullptr;
}

// Under WebDriver the native dialog cannot be answered: a file named by the
// environment stands in for the person (its content is the chosen path; an
// empty file means "cancelled").
std::optional<ChooseFile> automation_file_answer() {
  const char* automation = std::getenv(kAutomationEnv);
  const char* answer = std::getenv(kDialogAnswerEnv);
  if (!automation || std::string_view(automation) != "1" || !answer) return std::nullopt;
  return ChooseFile([file = std::string(answer)](ui::FileDialogOptions) -> async::Task<std::optional<std::string>> {
    std::ifstream in(file);
    std::string path;
    std::getline(in, path);
    co_return path.empty() ? std::nullopt : std::optional<std::string>(path);
  });
}

// The router for Route: the shell around the page of the current path.
ui::Element RouterView() { return ui::component(AppShell); }
}  // namespace

ui::Element App() {
  BackendHandle& backend = ui::use_value_with<BackendHandle>(create_backend_or_stop);
  if (!backend) return ui::none();
  ui::provide_context(backend);
  if (auto answer = automation_file_answer()) ui::provide_context(std::move(*answer));
  Store& store = ui::use_value_with<Store>([&] { return make_store(*ui::use_context<BackendHandle>()); });
  ui::provide_context(store);
  // The download job: a task of this component, so it lives as long as the window.
  DownloadSender& downloads = ui::use_value_with<DownloadSender>([&] {
    async::Scope* scope = ui::component_scope();
    if (!scope) return DownloadSender();  // no executor: nothing could run it
    DownloadSink sink{
        .set_progress = [s = store](std::optional<DownloadTriple> t) { s.download_progress.set(std::move(t)); },
        .set_notice = [s = store](std::string text) { s.notice.set(std::move(text)); },
        .get_revision = [s = store] { return s.config_revision.peek(); },
        .set_revision = [s = store](uint32_t v) { s.config_revision.set(v); },
    };
    return start_download_job(*scope, ui::use_context<BackendHandle>(), std::move(sink));
  });
  ui::provide_context(downloads);
  return ui::fragment({style_el(kStylesheet), ui::component(RouterView)});
}

ui::Element routed_page(const Route& r) {
  struct Page {
    ui::Element operator()(const route::Home&) const { return ui::component(Home); }
    ui::Element operator()(const route::Create&) const { return ui::component(Create); }
    ui::Element operator()(const route::Settings&) const { return ui::component(Settings); }
    ui::Element operator()(const route::Profile& p) const { return ui::component(Profile, IdProps{p.id}); }
    ui::Element operator()(const route::NewScene& p) const { return ui::component(NewScene, IdProps{p.id}); }
    ui::Element operator()(const route::Chat& p) const { return ui::component(Chat, ChatProps{p.id, p.scene_id}); }
    ui::Element operator()(const route::PageNotFound& p) const {
      return ui::component(PageNotFound, PageNotFoundProps{p.segments});
    }
  };
  return std::visit(Page{}, r);
}

ui::Element AppShell() {
  Store store = use_store();
  // Counted again whenever configurations change; the registry reads its
  // folder on first use, so the count comes from a task.
  auto installed = ui::use_resource(store.config_revision.get(), [](uint32_t) {
    auto count = [] { return Result<size_t>(model_config::configs().size()); };
    return off_thread(std::move(count));
  });
  Route r = use_route();
  bool open = store.sidebar_open.get();
  ui::Element page = ui::none();  // until the first count
  if (std::holds_alternative<route::Settings>(r) || (installed.get().ok() && installed.get().value() > 0)) {
    page = routed_page(r);
  } else if (installed.get().ready()) {
    page = ui::component(NoConfigPanel);
  }
  return div(cls(open ? "app" : "app sidebar-collapsed"),  //
             ui::component(NoticeBanner),                   //
             open ? ui::component(Sidebar) : ui::none(),    //
             ui::h("main", cls("main"), std::move(page)),
             open ? ui::none()
                  : button(cls("sidebar-expand"), title("Show characters"),
                           on_click([store] { store.sidebar_open.set(true); }), icon(IconName::PanelLeft, 20)));
}

ui::Element Home() {
  Store store = use_store();
  ui::Navigator nav = ui::use_navigator();
  bool first_character = store.characters.get().empty();
  return div(cls("welcome"), h2("Welcome to fablewick"),
             p(cls("muted"), "Create a character or pick one to start chatting."),
             first_character ? btn({.variant = Variant::Primary,
                                    .class_ = "welcome-action",
                                    .icon = IconName::Feather,
                                    .onclick = [nav](ui::Event&) { navigate(nav, route::Create{}); },
                                    .children = "New character"})
                             : ui::none());
}

ui::Element PageNotFound(const PageNotFoundProps&) {
  return div(cls("welcome"), h2("Not found"), route_link(route::Home{}, "Go home"));
}

ui::Element NoConfigPanel() {
  ui::Navigator nav = ui::use_navigator();
  return div(cls("welcome"), h2("No model configuration yet"),
             p(cls("muted"),
               "fablewick runs the chat and image models you provide. Import a configuration file and download its "
               "weights to begin."),
             btn({.variant = Variant::Primary,
                     .icon = IconName::Sliders,
                     .onclick = [nav](ui::Event&) { navigate(nav, route::Settings{}); },
                     .children = "Open Settings"}));
}

ui::Element NoticeBanner() {
  Store store = use_store();
  const auto& notice = store.notice.get();
  if (!notice) return ui::none();
  return div(cls("notice"), attr("role", "status"), span(cls("notice-text"), *notice),
             btn({.variant = Variant::Icon,
                     .title = "Dismiss",
                     .icon = IconName::Close,
                     .onclick = [store](ui::Event&) { store.notice.set(std::nullopt); }}));
}

ui::Element Chat(const ChatProps& p) {
  // Keyed by the scene: another scene builds a fresh stage with fresh state.
  return ui::component(ChatPanel, ChatPanelProps{p.scene_id}).with_key(std::to_string(p.scene_id));
}

ui::Element Profile(const IdProps& p) { return ui::component(ProfilePanel, ProfilePanelProps{p.id}); }

ui::Element NewScene(const IdProps& p) { return ui::component(NewScenePanel, NewScenePanelProps{p.id}); }

ui::Element Settings() { return ui::component(SettingsPanel); }

}  // namespace fw
