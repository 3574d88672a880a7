import networkx as nx


class FakeProject:
    """The attributes and operations of a project that the lineage preparation reads, over a hand-written manifest."""

    def __init__(self, dialect, nodes, sources=(), catalog=None, sql=None, parents=None):
        self.dialect = dialect
        self.manifest = {"nodes": {n["unique_id"]: n for n in nodes}, "sources": {s["unique_id"]: s for s in sources}}
        self.catalog = catalog if catalog is not None else {"nodes": {}, "sources": {}}
        self.sql = sql or {}
        self.parents = parents or {}
        self.compiled = []

    def build_model_graph(self, include_sources=False):
        if not hasattr(self, "model_graph"):
            graph = nx.DiGraph()
            graph.add_nodes_from(list(self.manifest["nodes"]) + list(self.manifest["sources"]))
            for child, parents in self.parents.items():
                graph.add_edges_from((child, parent) for parent in parents)
            self.model_graph = graph
        return self.model_graph

    def get_relation_name(self, node_id):
        record = self.manifest["nodes"].get(node_id) or self.manifest["sources"].get(node_id)
        return None if record is None else record.get("relation_name")

    def get_compiled_sql(self, node_id, force_read=False, errors=[], get_run_sql=False, defer=False,
                         run_if_necessary=True):
        from zolvane.cli.lib.errors import ZolvaneCliError, ZolvaneErrorType

        self.compiled.append(node_id)
        if node_id not in self.manifest["nodes"]:
            errors.append(ZolvaneCliError(node_id=node_id, type=ZolvaneErrorType.FILE_NOT_FOUND,
                                          msg="Node not found: " + node_id, dialect=self.dialect))
            return None
        if node_id not in self.sql:
            errors.append(ZolvaneCliError(node_id=node_id, type=ZolvaneErrorType.FILE_NOT_FOUND,
                                          msg="Compiled SQL not found for " + node_id.split(".")[-1],
                                          dialect=self.dialect))
            return None
        return self.sql[node_id]


def node(unique_id, relation_name, resource_type=None, path=None):
    return {
        "unique_id": unique_id,
        "resource_type": resource_type or unique_id.split(".")[0],
        "relation_name": relation_name,
        "original_file_path": path or unique_id.split(".")[-1] + ".sql",
    }


def catalog_entry(unique_id, columns):
    return {"unique_id": unique_id, "columns": {name: {"type": type_} for name, type_ in columns.items()}}

