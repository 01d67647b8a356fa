// The one list of built-in groups. Each group registers its table into the root once.
#include "core/lisp.h"
#include "core/registry.h"

namespace loam {

// Core groups.
void registerCoreForms();
void registerLambda();
void registerCompare();
void registerCompute();
void registerLogic();
void registerList();
void registerDict();
void registerFlow();
void registerDefinitions();
void registerLoader();
void registerConcurrency();
void registerHandles();
void registerRandom();
void registerNumbers();
void registerTime();
void registerIntrospection();
void registerString();

// Extensions.
void registerConsole();
void registerMath();
void registerJson();
void registerDatabase();
void registerQrcode();
void registerCrypt();
void registerStealth();
void registerSsh();
void registerIo();
void registerProcess();
void registerEnvironment();
void registerEvents();
void registerGlobtool();
void registerRegistry();
void registerHttp();
void registerUriScheme();
void registerMessagebox();
void registerAi();
void registerFirebaseAuth();
void registerWebSocket();
void registerGateway();
void registerWebservice();

void RegisterAllBuiltins() {
  static bool done = [] {
    registerCoreForms();
    registerLambda();
    registerCompare();
    registerCompute();
    registerLogic();
    registerList();
    registerDict();
    registerFlow();
    registerDefinitions();
    registerLoader();
    registerConcurrency();
    registerHandles();
    registerRandom();
    registerNumbers();
    registerTime();
    registerIntrospection();
    registerString();

    registerConsole();
    registerMath();
    registerJson();
    registerDatabase();
    registerQrcode();
    registerCrypt();
    registerStealth();
    registerSsh();
    registerIo();
    registerProcess();
    registerEnvironment();
    registerEvents();
    registerGlobtool();
    registerRegistry();
    registerHttp();
    registerUriScheme();
    registerMessagebox();
    registerAi();
    registerFirebaseAuth();
    registerWebSocket();
    registerGateway();
    registerWebservice();

    BindRoot(Sym::Intern("version"), Token::MakeString(LOAM_VERSION));
    return true;
  }();
  (void)done;
}

}  // namespace loam
