# Sourced by the scripts that run the real QGIS (e2e_test.sh, tryout.sh, bench/qgis_bench.sh).
# write_qgis_profile PROFILES_DIR [PLUGIN_DIR]: a fresh QGIS profile under PROFILES_DIR (the
# directory given to qgis --profiles-path): no first-run pages, tips or version check, Python
# plugins off, the plugin repository off (the Plugin Manager waits for no network). With
# PLUGIN_DIR, QGIS loads the plugin from there, enabled; without, the plugin is not enabled.
# Prints the path of QGIS3.ini, for settings a caller adds.
write_qgis_profile() {
  local profile="$1/profiles/default/QGIS"
  mkdir -p "$profile"
  {
    if [ -n "${2:-}" ]; then
      printf '[plugins]\nsearchPathsForPlugins=%s\n\n[Plugins]\nlibtolvane_qgis=true\n\n' "$2"
    fi
    cat <<'INI'
[PythonPlugins]
processing=false
grassprovider=false
db_manager=false
MetaSearch=false

[app]
plugin_repositories\QGIS%20Official%20Plugin%20Repository\url=https://plugins.qgis.org/plugins/plugins.xml
plugin_repositories\QGIS%20Official%20Plugin%20Repository\enabled=false
plugin_installer\checkOnStart=false

[migration]
firstRunVersionFlag=32216

[qgis]
checkVersion=false
showTips=false
INI
  } >"$profile/QGIS3.ini"
  echo "$profile/QGIS3.ini"
}
