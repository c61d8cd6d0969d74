"""The simulated host `spinward_sim`: its sample page and its host modules (`Spinward`,
`Percentages`, `Live_Graph`, imported from the folder `host_modules` that it puts on sys.path) are
data beside the package in the bundle."""

from PyInstaller.utils.hooks import collect_data_files

datas = collect_data_files("spinward_sim", include_py_files=True,
                           includes=["sample_page/*", "host_modules/*.py"])
