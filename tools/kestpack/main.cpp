// kestpack: a small command-line host for the packaging component.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com.h"
#include "tools/kestpack/Commands.h"
#include "tools/kestpack/ReaderCommands.h"

namespace {

void PrintUsage() {
  std::fputs(
      "usage: kestpack COMMAND [ARGUMENTS]\n"
      "\n"
      "  register          register the component's classes (HKEY_CLASSES_ROOT)\n"
      "  unregister        remove them\n"
      "  registry [KEY]    list the keys and values below KEY (HKCR, HKCU, HKLM or a path below\n"
      "                    one, such as HKCR\\CLSID; \"/\" may stand for \"\\\"), or of every root\n"
      "  create CLASS      create a class by ProgID or {class id} and show its identity\n"
      "  project PROJECT PACKAGE [OPTIONS]\n"
      "                    package a project (.tprx) into PACKAGE (.ppkx); OPTIONS are\n"
      "                    --option NAME=VALUE (true/false, numbers, [4,101] lists, texts),\n"
      "                    --template, --thumbnail FILE, --summary, --tags, --groups,\n"
      "                    --categories JSON, --public, --description, --credits,\n"
      "                    --use-limitations, --version RELEASE, --portal-title\n"
      "  info PACKAGE      the item-file fields of a package or item file, then its entries\n"
      "  unpack PACKAGE [FOLDER]\n"
      "                    unpack a package (or the package of an item file) and list its main\n"
      "                    files\n"
      "\n"
      "The component is $KEST_GEOPROCESSING_LIBRARY, else ../lib/libkestGeoprocessing.so beside\n"
      "kestpack's folder.\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    PrintUsage();
    return argc < 2 ? 2 : 0;
  }
  std::string command = argv[1];
  kestpack::Arguments args(argv + 2, argv + argc);
  win::CoInitialize(nullptr);
  int status;
  if (command == "register")
    status = kestpack::RunRegister(args);
  else if (command == "unregister")
    status = kestpack::RunUnregister(args);
  else if (command == "registry")
    status = kestpack::RunRegistry(args);
  else if (command == "create")
    status = kestpack::RunCreate(args);
  else if (command == "project")
    status = kestpack::RunProject(args);
  else if (command == "info")
    status = kestpack::RunInfo(args);
  else if (command == "unpack")
    status = kestpack::RunUnpack(args);
  else {
    kestpack::PrintError("unknown command " + command);
    PrintUsage();
    status = 2;
  }
  win::CoUninitialize();
  return status;
}
