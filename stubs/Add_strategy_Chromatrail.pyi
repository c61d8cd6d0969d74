# Types of the extension module Add_strategy_Chromatrail (installer/): the line-anchored
# insertions and what the registration on import binds. Installed as the stub-only package
# Add_strategy_Chromatrail-stubs.
import os as os
import sys as sys

def add_code_after_line(file_path: str, code_to_add: str, target_line: str) -> None: ...
def add_code_after_two_lines(file_path: str, code_to_add: str, target_line: str) -> None: ...
def add_code_after_three_lines(file_path: str, code_to_add: str, target_line: str) -> None: ...

code1: str
base_path: str
file_path_html: str
file_path_js: str
