"""`chromatrail_odds` imports only `builtins` (for `round`), which every interpreter has built in:
nothing to declare. The hook stands so that the freezer knows the module is looked after."""

hiddenimports = []
