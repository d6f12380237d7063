/*
 * Compares the interface texts served by config::texts() with their expected wording. Lookups in
 * the tests mostly go through one helper that supplies a marker default, so a missing entry shows
 * up as a failed comparison. Besides the entries themselves, the tests pin the dash in the header
 * texts, names that must not match, and the identity of the table object.
 */
#include <gtest/gtest.h>

#include "config.h"

namespace {

// The default is a string that no expected entry holds, which tells an absent name from one whose
// text is wrong.
QString lookup(const char16_t *name) {
    return config::texts().get(QString::fromUtf16(name), QStringLiteral("<default>"));
}

}  // namespace

TEST(TextsTable, HoldsEveryEntryInTheThreeLanguages) {
    const struct {
        const char16_t *name;
        const char16_t *text;
    } entries[] = {
        {u"pTituloHeader", u"Lumeira - Suas Imagens, sua história"},
        {u"iTituloHeader", u"Lumeira \u2013 Your Images, Your Story"},
        {u"eTituloHeader", u"Lumeira \u2013 Tus Imágenes, tu historia"},
        {u"pOrigem", u"Origem:"},
        {u"iOrigem", u"Source:"},
        {u"eOrigem", u"Origen:"},
        {u"pDiretorio", u"Pasta Destino:"},
        {u"iDiretorio", u"Destination Folder:"},
        {u"eDiretorio", u"Carpeta de Destino:"},
        {u"pSelecione", u"Selecionar Pasta"},
        {u"iSelecione", u"Select Folder"},
        {u"eSelecione", u"Seleccionar Carpeta"},
        {u"pSelecionarArquivo", u"Selecionar Arquivo"},
        {u"iSelecionarArquivo", u"Select File"},
        {u"eSelecionarArquivo", u"Seleccionar Archivo"},
        {u"pBackup", u"Executar"},
        {u"iBackup", u"Run"},
        {u"eBackup", u"Ejecutar"},
        {u"pErro", u"Erro"},
        {u"iErro", u"Error"},
        {u"eErro", u"Error"},
        {u"pNenhumZip", u"Nenhum arquivo ZIP encontrado."},
        {u"iNenhumZip", u"No ZIP files found."},
        {u"eNenhumZip", u"No se encontraron archivos ZIP."},
        {u"pInicio", u"Início"},
        {u"iInicio", u"Start"},
        {u"eInicio", u"Inicio"},
        {u"pFim", u"Fim"},
        {u"iFim", u"End"},
        {u"eFim", u"Fin"},
        {u"pSucesso", u"Sucesso"},
        {u"iSucesso", u"Success"},
        {u"eSucesso", u"Éxito"},
        {u"pErroConexao", u"Não foi possível conectar: {0}"},
        {u"iErroConexao", u"Unable to connect: {0}"},
        {u"eErroConexao", u"No fue posible conectar: {0}"},
        {u"pSelecioneOrigemDestino", u"Selecione a origem e o destino."},
        {u"iSelecioneOrigemDestino", u"Select source and destination."},
        {u"eSelecioneOrigemDestino", u"Seleccione origen y destino."},
        {u"pImportacaoSucessoMsg", u"Importação realizada com sucesso. Pressione OK para retornar."},
        {u"iImportacaoSucessoMsg", u"Import completed successfully. Press OK to return."},
        {u"eImportacaoSucessoMsg", u"Importación realizada con éxito. Presione OK para volver."},
        {u"mensagem_erro_zip_atual", u"Nenhum arquivo ZIP encontrado."},
    };
    // The streamed name identifies the failing entry, because some texts are shared: iErro and
    // eErro both read Error.
    for (const auto &entry : entries) {
        EXPECT_EQ(lookup(entry.name), QString::fromUtf16(entry.text))
            << QString::fromUtf16(entry.name).toStdString();
    }
}

// The p text has a plain hyphen while the i and e texts have U+2013. Each is also checked for the
// absence of the other dash, so levelling them to one style fails here.
TEST(TextsTable, HeadersUseTheirOwnDashes) {
    EXPECT_TRUE(lookup(u"pTituloHeader").contains(QStringLiteral(" - ")));
    EXPECT_FALSE(lookup(u"pTituloHeader").contains(QChar(0x2013)));
    for (const char16_t *name : {u"iTituloHeader", u"eTituloHeader"}) {
        EXPECT_TRUE(lookup(name).contains(QStringLiteral(" \u2013 ")));
        EXPECT_FALSE(lookup(name).contains(QLatin1Char('-')));
    }
}

// Matching is exact: perro and PErro differ from pErro only in case, Erro lacks its first letter,
// and a trailing space is not trimmed.
TEST(TextsTable, UnknownNamesGiveTheReadersDefault) {
    for (const char16_t *name : {u"pNaoExiste", u"xErro", u"perro", u"PErro", u"Erro", u"", u"pErro "}) {
        EXPECT_EQ(lookup(name), u"<default>") << QString::fromUtf16(name).toStdString();
    }
    EXPECT_EQ(config::texts().get(QStringLiteral("iBackup"), QStringLiteral("x")), u"Run");
    // Equal addresses show that both calls return one shared table.
    EXPECT_EQ(&config::texts(), &config::texts());
}
