// KvUi: the user-interface program.
#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/ShellProxyControl.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/ModelPorts.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ProxyControl.h"
#include "KvUi/shell/SessionWatcher.h"
#include "KvUi/shell/TimerService.h"
#include "common/Brand.h"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(kv::GetBrand().GetProductName());

  std::string error;
  auto prompts = kv::CreatePromptServiceFromEnvironment(&error);
  if (!prompts) {
    std::fprintf(stderr, "KvUi: %s\n", error.c_str());
    return 2;
  }
  kv::InstallPromptService(prompts.get());

  kv::ProxyControl proxy;
  kv::ShellProxyControl model_proxy(proxy);
  kv::CModel& model = kv::GetModel();
  model.SetProxyControl(&model_proxy);
  kv::ModelPorts model_ports(model);

  kv::UiPorts ports;
  ports.model = &model_ports;
  ports.maintenance = &model_ports;
  kv::QtTimerService timers;
  int code = 0;
  {
    kv::CUiApp app(ports, timers);
    kv::UiAppBridge bridge(app);
    model.SetApp(&bridge);
    (void)model.LoadFromRegistry();
    kv::SessionWatcher session([&app](bool active) { app.OnSessionActiveChanged(active); });
    if (app.InitInstance(std::vector<std::string>(argv + 1, argv + argc))) {
      (void)session.Start();
      code = QApplication::exec();
    }
    if (int e = app.ExitInstance()) code = e;
    model.SetApp(nullptr);
  }
  model.SetProxyControl(nullptr);
  kv::InstallPromptService(nullptr);
  return code;
}
