// The one list of built-in groups. Each group registers its table into the root once.
#include "core/build_info.h"
#include "core/lisp.h"
#include "core/registry.h"

namespace loam {

// Core groups.
void registerCoreForms();
// Each of these groups is called once, only from RegisterAllBuiltins below.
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
// Extension groups run after the core ones; the eval fuzz target's filter keeps only the one whose
// source lies under /src/extensions/math/.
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

// Values bound in the root beside the built-in functions.
static const BuiltinDef kValues[] = {
    {"version", nullptr, AnyCount, "version -> the interpreter's version string",
     Doc{.args = "",
         .returns = "Not a function: a string bound in the root, four dot-separated parts\n"
                    "major.minor.patch.commit, as `loam --version` prints on its first line.",
         .errors = "",
         .example = "(type version)",
         .shows = "=> \"string\""}},
};

// The static bool is set by the lambda on the first call only, and C++ runs that initialisation
// once even when threads race, so repeated calls register nothing twice.
void RegisterAllBuiltins() {
  static bool done = [] {
    // A filter given to SetBuiltinFilter has to be in place before the first call, as the eval
    // fuzz target sets it: later calls skip this body, so a filter set afterwards would see none
    // of these registrations.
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

    // version is a string, not a function, so it is bound straight into the root; DocumentValues
    // then records its kValues entry, whose function pointer is null.
    BindRoot(Sym::Intern("version"), Token::MakeString(kLoamVersion));
    DocumentValues(kValues);
    return true;
  }();
  (void)done;
}

}  // namespace loam
