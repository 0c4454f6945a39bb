# A Secret Service (gnome-keyring) on the session bus, unlocked with a throw-away password.
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  printf %s "brintovale-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  export BRINTOVALE_TEST_KEYRING=1
fi
